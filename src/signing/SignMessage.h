#pragma once

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>
#include <QTextCodec>
#include <QVector>

#include <memory>

namespace Ternvik {

// The Windows-1251 codec, looked up once (a lookup by name goes through ICU's alias tables).
QTextCodec *windows1251();

// One message of a sign request as the bytes that are signed, made once when the request is read:
// a text message (encoding 0) as its Windows-1251 bytes, any other encoding as the bytes its Base64
// text decodes to. The text itself is not kept, only its head for the log and the dialog's preview,
// so a large message costs its bytes once.
class SignMessage
{
public:
    // UTF-16 units of the text kept for the log line (43 characters) and the dialog's preview
    // (SignPromptRequest::previewText reads 2 * 80 + 2 units).
    static constexpr int headLength = 162;

    SignMessage() = default;

    // Messages made from whole texts; the three lists are read in step, as far as texts goes.
    static QVector<SignMessage> fromTexts(
        const QList<quint8> &methods, const QList<quint8> &encodings, const QStringList &texts);
    static SignMessage fromText(const QString &text, quint8 method, quint8 encoding);

    quint8 method() const { return m_method; }
    quint8 encoding() const { return m_encoding; }
    bool isText() const { return m_encoding == 0; }
    // False for a Base64 message that does not decode; its bytes are empty then.
    bool isValid() const { return m_valid; }

    // Windows-1251 bytes of a text message, the decoded bytes of a Base64 message.
    const QByteArray &bytes() const { return m_bytes; }
    // UTF-8 bytes of a PKCS#7 text message (a store key signs those); empty for other messages.
    const QByteArray &utf8() const { return m_utf8; }
    // The first headLength UTF-16 units of a text message; empty for a Base64 message.
    const QString &head() const { return m_head; }

private:
    friend class SignMessageBuilder;

    quint8 m_method = 0;
    quint8 m_encoding = 0;
    bool m_valid = true;
    QByteArray m_bytes;
    QByteArray m_utf8;
    QString m_head;
};

// Builds a SignMessage from its text given a piece at a time (pieces of any length; a surrogate
// pair split between two pieces is joined again). The result is byte for byte what the whole text
// gives: QTextCodec's Windows-1251 conversion, QString::toUtf8, the strict Base64 decoding.
class SignMessageBuilder
{
public:
    // sizeHint: an upper bound of the text's UTF-16 units (for instance the length of the JSON
    // string token it comes from); the output is reserved from it once.
    SignMessageBuilder(quint8 method, quint8 encoding, qint64 sizeHint);
    ~SignMessageBuilder();
    SignMessageBuilder(const SignMessageBuilder &) = delete;
    SignMessageBuilder &operator=(const SignMessageBuilder &) = delete;

    void append(const QChar *units, int count);
    void append(const QString &piece) { append(piece.constData(), piece.size()); }
    SignMessage finish();

private:
    void convert(const QChar *units, int count);
    void addBase64(const QChar *units, int count);
    void decodeBase64Piece(bool last);

    SignMessage message;
    std::unique_ptr<QTextCodec::ConverterState> state;
    QChar pendingHigh; // a high surrogate that ended the last piece
    bool hasPending = false;
    char base64Piece[4096];
    int base64Used = 0;
    bool finished = false;
};

} // namespace Ternvik
