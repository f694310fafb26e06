/*
 * Loads the built console into memory once and answers requests from that table. The constructor
 * takes the first candidate folder holding console.html and stores each file under its relative
 * path with its content type. serve then only looks up the path and adds the headers, so files
 * changed on disk show up only in a newly constructed object.
 */
#include "console_files.h"

#include <QCoreApplication>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QStringList>

#ifndef VELANTO_CONSOLE_DIST_DIR
#define VELANTO_CONSOLE_DIST_DIR ""
#endif

namespace velanto::server {
namespace {

QByteArray contentTypeFor(const QString &path) {
  // Only the part after the last dot counts, in any case, so app.min.JS is a script. Since serve
  // sends nosniff, a script type missing here would be refused by browsers.
  const QString ext = QFileInfo(path).suffix().toLower();
  if (ext == QLatin1String("html")) return "text/html; charset=utf-8";
  if (ext == QLatin1String("js") || ext == QLatin1String("mjs")) return "text/javascript; charset=utf-8";
  if (ext == QLatin1String("css")) return "text/css; charset=utf-8";
  if (ext == QLatin1String("json") || ext == QLatin1String("map")) return "application/json";
  if (ext == QLatin1String("svg")) return "image/svg+xml";
  if (ext == QLatin1String("png")) return "image/png";
  if (ext == QLatin1String("ico")) return "image/x-icon";
  if (ext == QLatin1String("woff2")) return "font/woff2";
  return "application/octet-stream";
}

}  // namespace

ConsoleFiles::ConsoleFiles(const QString &configuredDirectory) {
  QStringList candidates;
  if (!configuredDirectory.isEmpty()) {
    // A configured folder is the sole candidate: if it lacks console.html, no default is tried and
    // the table stays empty.
    candidates << configuredDirectory;
  } else {
    // applicationDirPath needs an application object, so without one only the compiled-in folder
    // remains.
    const QString appDir = QCoreApplication::instance() ? QCoreApplication::applicationDirPath() : QString();
    if (!appDir.isEmpty()) {
      candidates << appDir + QStringLiteral("/console-dist")
                 << appDir + QStringLiteral("/../share/velanto-support-server/console");
    }
    candidates << QString::fromUtf8(VELANTO_CONSOLE_DIST_DIR);
  }
  for (const QString &dir : candidates) {
    if (dir.isEmpty() || !QFileInfo::exists(dir + QStringLiteral("/console.html"))) continue;
    // Read once into memory: requests are answered from this table only, so
    // no request path ever reaches the file system.
    const QDir root(QFileInfo(dir).absoluteFilePath());
    // The closing slash keeps a sibling such as /srv/console-old from matching /srv/console. The
    // root is made canonical too, because it may itself be reached through a link.
    const QString canonicalRoot = QFileInfo(root.absolutePath()).canonicalFilePath() + QLatin1Char('/');
    QDirIterator it(root.absolutePath(), QDir::Files, QDirIterator::Subdirectories);
    while (it.hasNext()) {
      const QString file = it.next();
      // Only what truly lies in the folder: a link could hand out any file
      // the server may read (a key, /etc/...).
      const QFileInfo info(file);
      if (info.isSymLink() || !info.canonicalFilePath().startsWith(canonicalRoot)) continue;
      QFile f(file);
      if (!f.open(QIODevice::ReadOnly)) continue;
      // Keys are relative with forward slashes, such as assets/app.js, the form serve must be
      // given.
      files_.insert(root.relativeFilePath(file), File{f.readAll(), contentTypeFor(file)});
    }
    directory_ = root.absolutePath();
    return;
  }
}

HttpResponse ConsoleFiles::serve(const QString &path, const HttpRequest &request) const {
  if (request.method != "GET" && request.method != "HEAD") {
    HttpResponse r = textResponse(405, {});
    r.headers = {{"Allow", "GET, HEAD"}};
    return r;
  }
  const QString key = path.isEmpty() ? QStringLiteral("console.html") : path;
  // An exact match on the stored names, so a path with .. in it simply finds nothing.
  const auto it = files_.constFind(key);
  if (it == files_.cend()) {
    return textResponse(404, files_.isEmpty()
                                 ? QByteArray("La consola no está compilada (cd ui && npm run build:console).\n")
                                 : QByteArray("No encontrado\n"));
  }
  HttpResponse r;
  // no-cache lets a browser keep a copy but makes it ask again before use. The policy allows
  // inline styles but not inline scripts, so console.html must load its code from separate files.
  r.headers = {{"Content-Type", it->contentType},
               {"Cache-Control", "no-cache"},
               {"X-Content-Type-Options", "nosniff"},
               {"Referrer-Policy", "no-referrer"},
               {"Content-Security-Policy",
                "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; "
                "img-src 'self' data: blob:; media-src 'self' blob: mediastream:; connect-src 'self' ws: wss:; "
                "frame-ancestors 'none'; base-uri 'none'; form-action 'none'"}};
  // Browsers ignore this header over plain HTTP, so it goes out on secure requests only; the age
  // is 365 days in seconds.
  if (request.secure) r.headers.append(qMakePair(QByteArray("Strict-Transport-Security"), QByteArray("max-age=31536000")));
  r.body = it->body;
  return r;
}

}  // namespace velanto::server
