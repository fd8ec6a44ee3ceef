#include <clocale>

#include "host.h"

int main() {
    std::setlocale(LC_ALL, "ru_RU.UTF-8");
    runMessagingLoop();
    return 0;
}
