/*
 * Registers backint_handover as the classic engine through setClassicEngine.
 */
#include "classic/backint.h"
#include "storage/run/inquire-query.h"

namespace kvz::classic {

void installClassicEngine() {
    setClassicEngine(&backint_handover);
}

}  // namespace kvz::classic
