#include "api/SignItems.h"

#include "api/JsonText.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonValue>

#include <cmath>
#include <limits>

namespace {

// A JSON number as an int: integral values in range, 0 for anything else (Qt's own conversion of a
// number out of range is undefined).
int toInteger(double number)
{
    if (!std::isfinite(number) || number < std::numeric_limits<int>::min()
        || number > std::numeric_limits<int>::max() || std::trunc(number) != number)
        return 0;
    return int(number);
}

// A message as the signer wants it, decoded from its string a piece at a time; a value that is not
// a string reads as the empty text.
Ternvik::SignMessage readMessage(const JsonTextValue &value, int method, int encoding)
{
    Ternvik::SignMessageBuilder builder(quint8(method), quint8(encoding), value.textLength());
    value.decodeString([&](const QChar *units, int count) { builder.append(units, count); });
    return builder.finish();
}

// Reads the items of a sign request from its JSON text, which parseRequestJson accepted.
CommandResult readSignItems(const QByteArray &text, SignItems &items)
{
    const JsonTextValue data = JsonTextValue::root(text).member(QLatin1String("data")); // none for an array
    CommandResult result = CommandResult::Success;
    data.forEachElement([&](const JsonTextValue &element) {
        if (element.kind() == JsonTextValue::Array) {
            JsonTextValue fields[4];
            int size = 0;
            element.forEachElement([&](const JsonTextValue &field) {
                if (size < 4)
                    fields[size] = field;
                ++size;
                return true;
            });
            if (size < 3)
                return true;
            items.messages.append(
                readMessage(fields[0], toInteger(fields[1].toDouble()), toInteger(fields[2].toDouble())));
            items.certs.append(fields[3].toString());
        } else if (element.kind() == JsonTextValue::Object) {
            items.messages.append(readMessage(element.member(QLatin1String("data")),
                toInteger(element.member(QLatin1String("method")).toDouble()),
                toInteger(element.member(QLatin1String("encoding")).toDouble())));
            items.certs.append(element.member(QLatin1String("cert")).toString());
            items.objectForm = true;
        } else {
            result = CommandResult::BadSignItem;
            return false;
        }
        return true;
    });
    return result;
}

} // namespace

CommandResult readSignRequest(const QByteArray &body, SignItems &items)
{
    {
        const QJsonDocument document = parseRequestJson(body);
        if (document.isNull())
            return CommandResult::BadJson;
        items.hashAlg = document.object().value(QLatin1String("hashAlg")).toString(); // empty for an array
    }
    return readSignItems(body, items);
}
