/*
 * Decides where the dashboard is served and puts its routes on the HTTP listener. PlanDashboard
 * turns the listen settings and the token file into a plan and refuses one that would answer other
 * machines without a token. AddRoutes copies that plan into a guard around each handler: a request
 * passes the peer check, then on the JSON routes the token check, and only then reaches the
 * handler, whose answer gets the browser restrictions of Secure. The JSON text comes from the
 * CDashboardApi object that the handlers point to.
 */
#include "host/dashboard/dashboard.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include "dashboard_assets.h"  // generated from host/dashboard/assets/

namespace host {
namespace dashboard {

namespace {

constexpr size_t kMaxToken = 4096;

std::string HostPart(const std::string& listen) {
  if (!listen.empty() && listen[0] == '[') {
    const size_t end = listen.find(']');
    return end == std::string::npos ? listen : listen.substr(1, end - 1);
  }
  const size_t colon = listen.rfind(':');
  return colon == std::string::npos ? listen : listen.substr(0, colon);
}

bool ReadToken(const std::string& path, std::string* token, std::string* error) {
  // O_NOFOLLOW makes the open fail when the last part of the path is a symbolic link.
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) {
    *error = "cannot read the dashboard token file " + path;
    return false;
  }
  struct stat st {};
  // Tests the open descriptor and not the path, so the file checked is the file read even if the
  // path is replaced in between. 0007 covers read, write and execute for others; group access is
  // allowed.
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || (st.st_mode & 0007) != 0) {
    close(fd);
    *error = "the dashboard token file " + path + " must be a regular file others cannot read";
    return false;
  }
  // One byte above the limit, so that a file of exactly 4096 bytes can be told from a longer one
  // that would otherwise be cut silently.
  std::string text(kMaxToken + 1, '\0');
  const ssize_t n = read(fd, &text[0], text.size());
  close(fd);
  if (n < 0 || static_cast<size_t>(n) > kMaxToken) {
    *error = "the dashboard token file " + path + " cannot be read or is too long";
    return false;
  }
  text.resize(static_cast<size_t>(n));
  // Editors and shell commands leave a line end after the token; it must go before the character
  // and length checks below.
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' '))
    text.pop_back();
  for (char c : text)
    if (c <= ' ' || c == 0x7f) {
      *error = "the dashboard token in " + path + " holds a space or control character";
      return false;
    }
  if (text.size() < 16) {
    *error = "the dashboard token in " + path + " is shorter than 16 characters";
    return false;
  }
  *token = text;
  return true;
}

// Compares without stopping at the first difference.
bool SameToken(const std::string& given, const std::string& expected) {
  // A length difference is noted here and the loop still runs over all of `given`. The modulo
  // keeps the index inside `expected`, which must not be empty; the guard in AddRoutes calls this
  // only when the plan has a token.
  unsigned char diff = given.size() == expected.size() ? 0 : 1;
  for (size_t i = 0; i < given.size(); ++i)
    diff |= static_cast<unsigned char>(given[i] ^ expected[i % expected.size()]);
  return diff == 0;
}

void Secure(HttpResponse* r) {
  // The browser loads scripts, styles and images from this listener only and runs no inline ones,
  // so the page must keep its script and style in their own files.
  r->headers.emplace_back("Content-Security-Policy",
                          "default-src 'none'; script-src 'self'; style-src 'self'; "
                          "img-src 'self'; connect-src 'self'; frame-ancestors 'none'; "
                          "base-uri 'none'; form-action 'none'");
  r->headers.emplace_back("X-Content-Type-Options", "nosniff");
  r->headers.emplace_back("Referrer-Policy", "no-referrer");
  r->headers.emplace_back("Cache-Control", "no-store");
}

HttpResponse Refused(int status, const std::string& why) {
  HttpResponse r;
  r.status = status;
  r.body = why + "\n";
  Secure(&r);
  return r;
}

}  // namespace

bool IsLoopback(const std::string& address) {
  std::string a = address;
  if (a.rfind("::ffff:", 0) == 0) a = a.substr(7);
  return a == "::1" || a == "localhost" || a.rfind("127.", 0) == 0;
}

bool PlanDashboard(const std::string& dashboard_listen, const std::string& token_file,
                   const std::string& metrics_listen, DashboardPlan* plan, std::string* error) {
  *plan = DashboardPlan();
  // True with `on` still false means that leaving the dashboard out is what was asked for, not an
  // error.
  if (dashboard_listen == "off") return true;
  if (dashboard_listen.empty()) {
    if (metrics_listen.empty()) return true;  // no listener to share
    plan->shared = true;
    plan->listen = metrics_listen;
    plan->loopback_peers = true;
  } else {
    // Naming the metrics listener's own address shares that listener, and unlike the default it
    // also lifts the limit to loopback peers. The comparison is of the text, so both settings must
    // be spelled alike.
    plan->shared = dashboard_listen == metrics_listen;
    plan->listen = dashboard_listen;
    plan->loopback_peers = false;
  }
  const bool open_to_others = !plan->loopback_peers && !IsLoopback(HostPart(plan->listen));
  // A token file that is given must be usable even on the loopback; a failure here refuses the
  // dashboard instead of serving it without a token.
  if (!token_file.empty()) {
    if (!ReadToken(token_file, &plan->token, error)) return false;
  } else if (open_to_others) {
    *error = "the dashboard on " + plan->listen +
             " would answer other machines: it needs --dashboard-token-file";
    return false;
  }
  plan->on = true;
  return true;
}

void AddRoutes(CHttpServer* http, const CDashboardApi* api, const DashboardPlan& plan) {
  // Every route: the peer check; the JSON answers also the token.
  auto guard = [plan](HttpHandler handler, bool data) -> HttpHandler {
    // The plan is held by value, so the caller's copy may go away once the routes are added; `api`
    // is only a pointer and must live on.
    return [plan, handler = std::move(handler), data](const HttpRequest& request) {
      if (plan.loopback_peers && !IsLoopback(request.peer))
        return Refused(403, "the dashboard answers this machine only (see dashboard_listen)");
      // The page, script and style pass without a token, because a browser sends no Authorization
      // header when it merely opens a page; the script has to load before it can ask for one. An
      // empty plan token switches the check off.
      if (data && !plan.token.empty() &&
          !(request.authorization.rfind("Bearer ", 0) == 0 &&
            SameToken(request.authorization.substr(7), plan.token))) {
        HttpResponse r = Refused(401, "the dashboard needs its token (Authorization: Bearer)");
        r.headers.emplace_back("WWW-Authenticate", "Bearer realm=\"halvex dashboard\"");
        return r;
      }
      HttpResponse r = handler(request);
      Secure(&r);
      return r;
    };
  };
  auto asset = [](const char* type, const char* body) {
    return [type, body](const HttpRequest&) {
      HttpResponse r;
      r.content_type = type;
      r.body = body;
      return r;
    };
  };
  auto json = [](std::string body) {
    HttpResponse r;
    r.content_type = "application/json; charset=utf-8";
    r.body = std::move(body);
    return r;
  };
  http->Route("/", guard(asset("text/html; charset=utf-8", kIndexHtml), false));
  http->Route("/dashboard.js", guard(asset("text/javascript; charset=utf-8", kDashboardJs), false));
  http->Route("/dashboard.css", guard(asset("text/css; charset=utf-8", kDashboardCss), false));
  http->Route("/api/summary",
              guard([api, json](const HttpRequest&) { return json(api->Summary()); }, true));
  http->Route("/api/blocks",
              guard([api, json](const HttpRequest&) { return json(api->Blocks()); }, true));
  http->Route("/api/health",
              guard([api, json](const HttpRequest&) { return json(api->Health()); }, true));
  http->Route("/api/events", guard(
                                 [api, json](const HttpRequest& request) {
                                   int64_t since = 0;
                                   const auto it = request.query.find("since");
                                   if (it != request.query.end()) {
                                     char* end = nullptr;
                                     since = std::strtoll(it->second.c_str(), &end, 10);
                                     // strtoll stops at the first character it cannot use, so
                                     // "12x" leaves `end` at 'x' and is refused. An empty value
                                     // needs its own test, since `end` is then at the terminator
                                     // as well. Without the parameter `since` stays 0.
                                     if (it->second.empty() || *end != '\0' || since < 0)
                                       return Refused(400, "since needs a seq (0 or more)");
                                   }
                                   return json(api->Events(since));
                                 },
                                 true));
}

}  // namespace dashboard
}  // namespace host
