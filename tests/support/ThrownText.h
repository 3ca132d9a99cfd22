#pragma once

#include "signing/SignError.h"

#include <QString>

namespace testsupport {

// What a signer call throws as a text for the user, or an empty string when it throws nothing.
template <typename F> QString thrownText(F &&call)
{
    try {
        call();
    } catch (const Ternvik::SignError &error) {
        return error.text();
    }
    return QString();
}

} // namespace testsupport
