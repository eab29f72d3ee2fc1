#include "app/app_main.h"

void appMain(const CoreHost& host) { (void)host; }
