// The page's files, embedded at build time from dashboard/page/ (cmake/embed_page.cmake):
// each by its path below that folder ("index.html", "js/chart.js").
#pragma once

#include <stddef.h>

struct page_file {
    const char *path;
    const unsigned char *bytes;
    size_t length;
};

extern const page_file PAGE_FILES[];
extern const int PAGE_FILE_COUNT;
