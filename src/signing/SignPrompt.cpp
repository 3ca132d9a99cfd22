#include "signing/SignPrompt.h"

#include <QVector>

#include <atomic>

namespace Ternvik {

namespace {

std::shared_ptr<ISignPrompt> installedPrompt;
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

} // namespace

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

void installSignPrompt(std::shared_ptr<ISignPrompt> prompt)
{
    std::atomic_store(&installedPrompt, std::move(prompt));
}

std::shared_ptr<ISignPrompt> signPrompt()
{
    return std::atomic_load(&installedPrompt);
}

} // namespace Ternvik
