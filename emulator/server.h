// The emulator's HTTP side: the platform API under /api/v1 (JSON envelope),
// the pre-signed object-storage uploads under /storage (storage.h),
// published frontend sites under /sites/{app}/ (sites.h) and backend
// descriptions under /services/{app}/. Every request is logged to stderr as
// "METHOD PATH STATUS", without query string or body.
#ifndef SKYVANE_EMULATOR_SERVER_H_
#define SKYVANE_EMULATOR_SERVER_H_

#include <httplib.h>

#include <string>
#include <string_view>

#include "context.h"
#include "tasks.h"

namespace skyvane::emulator {

// Registers every route on `server`. `ctx` and `runner` must outlive it.
void InstallRoutes(httplib::Server& server, Context& ctx, TaskRunner& runner);

// Whether `id` may name an app: [A-Za-z0-9][A-Za-z0-9._-]{0,62}.
bool ValidAppId(std::string_view id);

}  // namespace skyvane::emulator

#endif  // SKYVANE_EMULATOR_SERVER_H_
