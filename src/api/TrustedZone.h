#pragma once

#include <QString>

// The browser's trusted-site zones as the router asks them. The zone map lives with start-up, which
// builds its implementation into the service's context; without one no site is questioned.
class ITrustedZone
{
public:
    virtual ~ITrustedZone() = default;
    // The zone the browser gives the host for the scheme; 2 is the trusted zone. Called on
    // connection threads, so it must be safe to call concurrently.
    virtual int zone(const QString &scheme, const QString &host) = 0;
};
