#pragma once

namespace Startup {

// Makes every file the process creates its owner's alone and brings the existing settings folder and
// file (which hold the server key), the log folder with its files and the platform root to owner-only
// modes. Runs before anything is read or written there.
void protectUserFiles();

// Server mode: no core dumps, and only connections from processes of the service's own user.
void protectServer();

} // namespace Startup
