#include "host/startup.h"

#include <cstdio>

uint8_t sys_tuning_mode = 0;
uint8_t sys_service_mode = 0;
std::string sys_single_file;
std::vector<std::string> sys_restart_argv;
uint8_t* sys_image = nullptr;
uint32_t sys_image_size = 0;
uint16_t tuning_port = 12000;

uint32_t sys_version_numbers(uint32_t* minor, uint32_t* patch)
{
    if (minor) *minor = 2;
    if (patch) *patch = 1;
    return 1;
}

const char* version_string()
{
    static char text[32];
    uint32_t minor = 0, patch = 0;
    const uint32_t major = sys_version_numbers(&minor, &patch);
    std::snprintf(text, sizeof text, "%u.%u.%u", major, minor, patch);
    return text;
}
