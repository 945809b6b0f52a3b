#pragma once
#include <cstdint>
#include <string_view>

// The program's word for a status code ("OK", "NotFound"); "None" for codes it does not know.
std::u16string_view statusName(uint32_t code);
