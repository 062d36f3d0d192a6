// The dashboard's HTTP side on cpp-httplib: the page at /, its files at /static/<path>, the API
// at /api/..., every answer with headers that keep the page to its own files.
#pragma once

namespace httplib {
class Server;
}

void add_routes(httplib::Server *server);
// The Content-Type of a page file, by its extension.
const char *content_type(const char *path);
