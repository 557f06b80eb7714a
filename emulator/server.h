// The emulator's HTTP side: the platform API under /api/v1 (JSON envelope),
// the pre-signed object-storage uploads under /storage (storage.h),
// published frontend sites under /sites/{app}/ (sites.h) and backend
// descriptions under /services/{app}/. Every request is logged to stderr as
// "METHOD PATH STATUS", without query string or body; a connection reset by
// --fault shows "reset" in place of the status.
#ifndef SKYVANE_EMULATOR_SERVER_H_
#define SKYVANE_EMULATOR_SERVER_H_

#include <httplib.h>

#include <string>
#include <string_view>
#include <vector>

#include "context.h"
#include "tasks.h"

namespace skyvane::emulator {

// Registers every route on `server`. `ctx` and `runner` must outlive it.
void InstallRoutes(httplib::Server& server, Context& ctx, TaskRunner& runner);

// Removes `app` and all the state holds for it; the paths of its files
// (site release, uploads) for the caller to remove. Under ctx.mu and
// ctx.db_mu, or before the server runs.
std::vector<std::string> ForgetAppLocked(Context& ctx, const std::string& app);

// Whether `id` may name an app: [A-Za-z0-9][A-Za-z0-9._-]{0,62}.
// Prunes the state to the limits of the options (state.h); the paths of
// the archives dropped, for the caller to remove once the state is saved.
// Under ctx.mu.
std::vector<std::string> PruneLocked(Context& ctx);

bool ValidAppId(std::string_view id);

}  // namespace skyvane::emulator

#endif  // SKYVANE_EMULATOR_SERVER_H_
