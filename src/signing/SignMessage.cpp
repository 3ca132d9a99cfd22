#include "signing/SignMessage.h"

#include <algorithm>
#include <limits>

namespace Ternvik {

namespace {

const quint8 pkcs7Method = 4;

// Text pieces of this many units at most when a whole text is cut up.
const int textPiece = 4096;

bool isBlank(ushort unit)
{
    return unit == ' ' || unit == '\t' || unit == '\r' || unit == '\n';
}

} // namespace

QTextCodec *windows1251()
{
    static QTextCodec *const codec = QTextCodec::codecForName("windows-1251");
    return codec;
}

QVector<SignMessage> SignMessage::fromTexts(
    const QList<quint8> &methods, const QList<quint8> &encodings, const QStringList &texts)
{
    QVector<SignMessage> messages;
    const int count = std::min({ methods.size(), encodings.size(), texts.size() });
    messages.reserve(count);
    for (int i = 0; i < count; ++i)
        messages.append(fromText(texts.at(i), methods.at(i), encodings.at(i)));
    return messages;
}

SignMessage SignMessage::fromText(const QString &text, quint8 method, quint8 encoding)
{
    SignMessageBuilder builder(method, encoding, text.size());
    for (int at = 0; at < text.size(); at += textPiece)
        builder.append(text.constData() + at, std::min(textPiece, text.size() - at));
    return builder.finish();
}

SignMessageBuilder::SignMessageBuilder(quint8 method, quint8 encoding, qint64 sizeHint)
{
    message.m_method = method;
    message.m_encoding = encoding;
    const int hint
        = int(std::min<qint64>(std::max<qint64>(sizeHint, 0), std::numeric_limits<int>::max() / 2));
    if (message.isText()) {
        // The codec carries its state from piece to piece, as it would within the whole text.
        state = std::make_unique<QTextCodec::ConverterState>();
        message.m_bytes.reserve(hint);
        if (method == pkcs7Method)
            message.m_utf8.reserve(hint);
    } else {
        message.m_bytes.reserve(hint / 4 * 3 + 3);
    }
}

SignMessageBuilder::~SignMessageBuilder() = default;

void SignMessageBuilder::append(const QChar *units, int count)
{
    if (count <= 0 || finished)
        return;
    if (message.isText() && message.m_head.size() < SignMessage::headLength)
        message.m_head.append(units, std::min(count, SignMessage::headLength - message.m_head.size()));
    if (hasPending) {
        hasPending = false;
        if (units->isLowSurrogate()) {
            const QChar pair[2] = { pendingHigh, *units };
            convert(pair, 2);
            ++units;
            --count;
        } else {
            convert(&pendingHigh, 1);
        }
    }
    if (count > 0 && units[count - 1].isHighSurrogate()) {
        pendingHigh = units[count - 1];
        hasPending = true;
        --count;
    }
    convert(units, count);
}

SignMessage SignMessageBuilder::finish()
{
    if (!finished) {
        if (hasPending)
            convert(&pendingHigh, 1);
        hasPending = false;
        if (!message.isText() && message.m_valid)
            decodeBase64Piece(true);
        finished = true;
        if (!message.m_valid)
            message.m_bytes.clear();
        // What the size hint reserved beyond the result is given back.
        if (message.m_bytes.capacity() - message.m_bytes.size() > message.m_bytes.size() / 8 + 4096)
            message.m_bytes.squeeze();
        if (message.m_utf8.capacity() - message.m_utf8.size() > message.m_utf8.size() / 8 + 4096)
            message.m_utf8.squeeze();
    }
    return message;
}

void SignMessageBuilder::convert(const QChar *units, int count)
{
    if (count <= 0)
        return;
    if (!message.isText()) {
        addBase64(units, count);
        return;
    }
    message.m_bytes += windows1251()->fromUnicode(units, count, state.get());
    if (message.m_method == pkcs7Method)
        message.m_utf8 += QString::fromRawData(units, count).toUtf8();
}

// Strict Base64: a lenient decoder skips what it cannot read and would have the user sign bytes the
// page never sent. Blanks and line breaks are tolerated. The text is decoded in pieces of whole
// groups of four, so each decodes as it would within the whole text; padding may end only the last.
void SignMessageBuilder::addBase64(const QChar *units, int count)
{
    for (int i = 0; i < count && message.m_valid; ++i) {
        const ushort unit = units[i].unicode();
        if (isBlank(unit))
            continue;
        if (unit > 0x7f) {
            message.m_valid = false;
            return;
        }
        if (base64Used == int(sizeof base64Piece))
            decodeBase64Piece(false);
        base64Piece[base64Used++] = char(unit);
    }
}

void SignMessageBuilder::decodeBase64Piece(bool last)
{
    if (!message.m_valid)
        return;
    const QByteArray piece = QByteArray::fromRawData(base64Piece, base64Used);
    base64Used = 0;
    if (!last && piece.contains('=')) {
        message.m_valid = false;
        return;
    }
    const auto result = QByteArray::fromBase64Encoding(
        piece, QByteArray::Base64Encoding | QByteArray::AbortOnBase64DecodingErrors);
    if (result.decodingStatus != QByteArray::Base64DecodingStatus::Ok) {
        message.m_valid = false;
        return;
    }
    message.m_bytes += result.decoded;
}

} // namespace Ternvik
