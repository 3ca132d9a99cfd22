#pragma once

#include "platform/base/WinError.h"

#include <optional>
#include <type_traits>
#include <utility>

namespace platform {

// A failed platform operation: one of the codes of WinError.h.
struct Failure
{
    quint32 code;
};

// What an operation of the platform layer gives back: its value, or the code it failed with. The
// layer's own interfaces pass failures on as values; only the Windows-style calls, whose callers
// read the thread's last error, turn a failure into it (orLastError).
template <typename T> class [[nodiscard]] Result
{
public:
    template <typename U = T, typename = std::enable_if_t<std::is_convertible_v<U &&, T>>>
    Result(U &&value)
        : m_value(std::forward<U>(value))
    {
    }
    Result(Failure failure)
        : m_error(failure.code == win::ERROR_SUCCESS ? win::NTE_FAIL : failure.code)
    {
    }

    bool ok() const { return m_value.has_value(); }
    explicit operator bool() const { return ok(); }
    // The code of a failure; ERROR_SUCCESS for a value.
    quint32 error() const { return m_error; }
    const T &value() const & { return *m_value; }
    T &value() & { return *m_value; }
    T take() { return std::move(*m_value); }
    // The value; on a failure `fallback`, with the calling thread's last error set to the code.
    T orLastError(T fallback = T())
    {
        if (ok())
            return take();
        setLastError(m_error);
        return fallback;
    }

private:
    std::optional<T> m_value;
    quint32 m_error = win::ERROR_SUCCESS;
};

// The outcome of an operation without a value.
template <> class [[nodiscard]] Result<void>
{
public:
    Result() = default;
    Result(Failure failure)
        : m_error(failure.code == win::ERROR_SUCCESS ? win::NTE_FAIL : failure.code)
    {
    }

    bool ok() const { return m_error == win::ERROR_SUCCESS; }
    explicit operator bool() const { return ok(); }
    quint32 error() const { return m_error; }
    // ok(); on a failure the calling thread's last error is set to the code.
    bool orLastError() const
    {
        if (!ok())
            setLastError(m_error);
        return ok();
    }

private:
    quint32 m_error = win::ERROR_SUCCESS;
};

using Status = Result<void>;

} // namespace platform
