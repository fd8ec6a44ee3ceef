#include <clocale>

#include "host.h"

int main() {
    std::setlocale(LC_ALL, "ru_RU.UTF-8");
    kelvra::runMessagingLoop();
    return 0;
}
