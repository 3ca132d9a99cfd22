#include "signing/SignPrompt.h"

#include <QCryptographicHash>
#include <QTextCodec>
#include <QVector>

#include <algorithm>

namespace Ternvik {

namespace {

bool promptOpen = false; // GUI thread only

bool mustEscape(uint codePoint)
{
    switch (QChar::category(codePoint)) {
    case QChar::Other_Control:
    case QChar::Other_Format:
    case QChar::Other_Surrogate:
    case QChar::Other_NotAssigned:
    case QChar::Other_PrivateUse:
    case QChar::Separator_Line:
    case QChar::Separator_Paragraph:
        return true;
    default:
        return false;
    }
}

// Valid UTF-8 throughout with no control characters but tabs and line ends. Decoded a piece at a
// time, so a large message is never converted whole.
bool isPrintableUtf8(const QByteArray &bytes)
{
    constexpr int pieceSize = 64 * 1024;
    QTextCodec *utf8 = QTextCodec::codecForMib(106);
    QTextCodec::ConverterState state;
    for (int at = 0; at < bytes.size(); at += pieceSize) {
        const QString piece
            = utf8->toUnicode(bytes.constData() + at, std::min(pieceSize, bytes.size() - at), &state);
        if (state.invalidChars > 0)
            return false;
        const bool control = std::any_of(piece.cbegin(), piece.cend(), [](QChar c) {
            return c.category() == QChar::Other_Control && c != QLatin1Char('\t') && c != QLatin1Char('\n')
                && c != QLatin1Char('\r');
        });
        if (control)
            return false;
    }
    return state.remainingChars == 0;
}

} // namespace

MessagePreview MessagePreview::of(const SignMessage &message)
{
    MessagePreview preview;
    if (message.isText()) {
        preview.text = SignPromptRequest::previewText(message.head());
        return preview;
    }
    if (!message.isValid()) {
        preview.kind = Kind::NotBase64;
        return preview;
    }
    const QByteArray &bytes = message.bytes();
    if (isPrintableUtf8(bytes)) {
        preview.kind = Kind::DecodedText;
        // Enough bytes for the characters the preview shows and the one that tells it was cut.
        constexpr int headBytes = 4 * (SignPromptRequest::previewLength + 2);
        preview.text = SignPromptRequest::previewText(QString::fromUtf8(bytes.left(headBytes)));
        return preview;
    }
    preview.kind = Kind::Data;
    preview.size = bytes.size();
    preview.sha256 = QCryptographicHash::hash(bytes, QCryptographicHash::Sha256);
    return preview;
}

QString SignPromptRequest::previewText(const QString &message, int maxLength)
{
    QString preview;
    int shown = 0;
    // The first maxLength + 1 characters lie within twice as many UTF-16 units: a long message is
    // not converted whole.
    for (const uint codePoint : message.left(2 * maxLength + 2).toUcs4()) {
        if (shown >= maxLength) {
            preview += QChar(0x2026);
            break;
        }
        if (codePoint == '\n')
            preview += QLatin1String("\\n");
        else if (codePoint == '\r')
            preview += QLatin1String("\\r");
        else if (codePoint == '\t')
            preview += QLatin1String("\\t");
        else if (mustEscape(codePoint))
            preview += QLatin1String("\\u")
                + QString::number(codePoint, 16).toUpper().rightJustified(4, QLatin1Char('0'));
        else
            preview += QString::fromUcs4(&codePoint, 1);
        ++shown;
    }
    return preview;
}

UserPromptGate::UserPromptGate()
    : owner(!promptOpen)
{
    if (owner)
        promptOpen = true;
}

UserPromptGate::~UserPromptGate()
{
    if (owner)
        promptOpen = false;
}

bool UserPromptGate::isOpen()
{
    return promptOpen;
}

} // namespace Ternvik
