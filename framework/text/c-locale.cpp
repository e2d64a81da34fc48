/*
 * Builds the locale in a static initializer, so racing first callers share one object and a throw
 * leaves the next call to retry.
 */
#include "framework/text/c-locale.h"

#include <new>

namespace kvz {

locale_t cLocale() {
    static const locale_t loc = [] {
        locale_t l = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
        if (l == static_cast<locale_t>(nullptr)) throw std::bad_alloc();
        return l;
    }();
    return loc;
}

}  // namespace kvz
