#include "app/app_info.h"

namespace vantorel {

const char* app_version() {
    return VANTOREL_VERSION;
}

}  // namespace vantorel
