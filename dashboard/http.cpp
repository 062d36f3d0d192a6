#include "http.h"

#include <httplib.h>
#include <string.h>

#include "api.h"
#include "page_files.h"

enum { PARAMETERS_MAX = 32, STATUS_OK = 200, STATUS_BAD_REQUEST = 400, STATUS_NOT_FOUND = 404 };

static const char JSON_TYPE[] = "application/json; charset=utf-8";

const char *content_type(const char *path)
{
    static const struct {
        const char *extension, *type;
    } TYPES[] = {
        {".html", "text/html; charset=utf-8"},      {".js", "text/javascript; charset=utf-8"},
        {".mjs", "text/javascript; charset=utf-8"}, {".css", "text/css; charset=utf-8"},
        {".json", "application/json; charset=utf-8"}, {".map", "application/json; charset=utf-8"},
        {".svg", "image/svg+xml"},                  {".png", "image/png"},
        {".ico", "image/x-icon"},                   {".woff2", "font/woff2"},
        {".woff", "font/woff"},                     {".txt", "text/plain; charset=utf-8"},
    };
    const char *dot = strrchr(path, '.');
    if (dot != NULL && strchr(dot, '/') == NULL)
        for (const auto &t : TYPES)
            if (strcmp(dot, t.extension) == 0)
                return t.type;
    return "application/octet-stream";
}

static const page_file *find_page_file(const char *path)
{
    for (int i = 0; i < PAGE_FILE_COUNT; i++)
        if (strcmp(PAGE_FILES[i].path, path) == 0)
            return &PAGE_FILES[i];
    return NULL;
}

static void serve_file(const page_file *file, httplib::Response &res)
{
    res.status = STATUS_OK;
    res.set_header("Cache-Control", "no-cache");
    res.set_content((const char *)file->bytes, file->length, content_type(file->path));
}

static void deliver(void *context, int status, const char *body, size_t length)
{
    httplib::Response *res = (httplib::Response *)context;
    res->status = status;
    res->set_content(body, length, JSON_TYPE);
}

static void serve_api(const httplib::Request &req, httplib::Response &res)
{
    res.set_header("Cache-Control", "no-store");
    api_parameter parameters[PARAMETERS_MAX];
    if (req.params.size() > PARAMETERS_MAX) {
        static const char TOO_MANY[] = "{\"error\": \"too many parameters\"}";
        deliver(&res, STATUS_BAD_REQUEST, TOO_MANY, sizeof TOO_MANY - 1);
        return;
    }
    int count = 0;
    for (const auto &p : req.params)
        parameters[count++] = {p.first.c_str(), p.second.c_str(), p.second.size()};
    answer_api(req.matches[1].str().c_str(), parameters, count, deliver, &res);
}

void add_routes(httplib::Server *server)
{
    // No inline script, nothing from elsewhere: the page works with no internet and no script
    // can be injected into it.
    server->set_default_headers({{"Content-Security-Policy", "default-src 'self'"},
                                 {"X-Content-Type-Options", "nosniff"},
                                 {"X-Frame-Options", "DENY"},
                                 {"Referrer-Policy", "no-referrer"}});
    server->Get("/", [](const httplib::Request &, httplib::Response &res) {
        const page_file *index = find_page_file("index.html");
        if (index != NULL)
            serve_file(index, res);
        else
            res.status = STATUS_NOT_FOUND;
    });
    server->Get(R"(/static/(.+))", [](const httplib::Request &req, httplib::Response &res) {
        const page_file *file = find_page_file(req.matches[1].str().c_str());
        if (file != NULL)
            serve_file(file, res);
        else
            res.status = STATUS_NOT_FOUND;
    });
    server->Get(R"(/api/(.*))", serve_api);
    // Anything else (or a file that is not there): a plain 404, with no server details.
    httplib::Server::HandlerWithResponse plain = [](const httplib::Request &, httplib::Response &res) {
        if (!res.body.empty())
            return httplib::Server::HandlerResponse::Unhandled;
        res.set_content(res.status == STATUS_NOT_FOUND ? "not found\n" : "refused\n", "text/plain; charset=utf-8");
        return httplib::Server::HandlerResponse::Handled;
    };
    server->set_error_handler(plain);
}
