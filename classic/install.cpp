#include "classic/backint.h"
#include "storage/run/inquire-query.h"

namespace kvz::classic {

void installClassicEngine() {
    setClassicEngine(&backint_main);
}

}  // namespace kvz::classic
