#pragma once

#include <QByteArray>
#include <QString>

#include <vector>

namespace platform {

// The byte forms in which a key password is tried, wiped when the object ends. Key files and PKCS#12
// bundles take their password as bytes: this program writes and reads them with the Windows-1251
// bytes of the password, while OpenSSL's command line and most Linux tools use UTF-8. A password
// with letters beyond ASCII is therefore tried as Windows-1251 first and as UTF-8 second; an ASCII
// password has one form.
class PasswordForms
{
public:
    explicit PasswordForms(const QString &password);
    // A password given as bytes (a line of standard input): the forms of their UTF-8 text, or the
    // bytes as they are when they are not UTF-8.
    static PasswordForms fromTyped(const QByteArray &typed);
    ~PasswordForms();
    PasswordForms(PasswordForms &&other) noexcept = default;
    PasswordForms(const PasswordForms &) = delete;
    PasswordForms &operator=(const PasswordForms &) = delete;
    PasswordForms &operator=(PasswordForms &&) = delete;

    // Never empty; the first form is the one this program writes with.
    const std::vector<QByteArray> &list() const { return m_forms; }

private:
    PasswordForms() = default;
    std::vector<QByteArray> m_forms;
};

} // namespace platform
