#include "desktop/internal/appcore/app.h"

namespace kelpa::appcore {

void App::reloadShares() {}

}  // namespace kelpa::appcore
