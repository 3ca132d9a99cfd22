/*
 * Builds the byte forms in which a key password is tried. The Windows-1251 bytes always come
 * first, and UTF-8 bytes are added only when some character is beyond ASCII. Typed bytes get the
 * forms of their UTF-8 text, or the raw bytes when they are not UTF-8, and the destructor
 * zero-fills every form.
 */
#include "platform/stores/PasswordForms.h"

#include <QTextCodec>

namespace platform {

PasswordForms::PasswordForms(const QString &password)
{
    static QTextCodec *const windows1251 = QTextCodec::codecForName("windows-1251");
    m_forms.push_back(windows1251->fromUnicode(password));
    // For an ASCII password both encodings give the same bytes, so "abc" yields one form only.
    bool ascii = true;
    for (const QChar c : password)
        ascii = ascii && c.unicode() < 0x80;
    if (!ascii)
        m_forms.push_back(password.toUtf8());
}

PasswordForms PasswordForms::fromTyped(const QByteArray &typed)
{
    QTextCodec::ConverterState state;
    QString text = QTextCodec::codecForName("UTF-8")->toUnicode(typed.constData(), typed.size(), &state);
    // Any byte sequence that is not valid UTF-8 makes the input be tried only as given.
    if (state.invalidChars == 0) {
        PasswordForms forms(text);
        // The decoded text is overwritten once the forms are built from it.
        text.fill(QLatin1Char('*'));
        return forms;
    }
    text.fill(QLatin1Char('*'));
    PasswordForms forms;
    forms.m_forms.push_back(QByteArray(typed.constData(), typed.size()));
    return forms;
}

PasswordForms::~PasswordForms()
{
    // Each form has this object as its only owner, so filling wipes the one buffer it has.
    for (QByteArray &form : m_forms)
        form.fill('\0');
}

} // namespace platform
