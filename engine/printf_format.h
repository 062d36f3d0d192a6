// Lets GCC and clang check the arguments of our printf-style functions against their format;
// other compilers (MSVC) see nothing.
#pragma once

#if defined(__GNUC__)
#define PRINTF_FORMAT(format_index, first_argument) __attribute__((format(printf, format_index, first_argument)))
#else
#define PRINTF_FORMAT(format_index, first_argument)
#endif
