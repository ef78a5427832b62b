/*
 * Runs a disposable PostgreSQL server for tests. FindBin picks the newest installed server
 * programs, and the constructor makes a private temporary folder. Under root, that folder is
 * handed to "nobody" and as_ then prefixes every command with setpriv. Start runs initdb only on
 * first use, then pg_ctl with its socket in that folder, while Stop and the destructor shut the
 * server down and remove everything. Run executes each shell command, and Connection and
 * CreateDatabase reach the server through libpq over the folder's socket with the password.
 */
#include "pg_cluster.h"

#include <libpq-fe.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace lumiset::testing {

std::string PgCluster::FindBin() {
  namespace fs = std::filesystem;
  std::error_code ec;
  std::string best;
  int bestVersion = 0;
  for (const auto& d : fs::directory_iterator("/usr/lib/postgresql", ec)) {
    // atoi turns a folder name such as "16" into 16; a non-numeric name gives 0 and can never win,
    // since bestVersion starts at 0. A missing folder only sets ec, so the result is then empty.
    const int version = std::atoi(d.path().filename().c_str());
    // A version folder without initdb, such as one holding only client programs, is skipped.
    if (version > bestVersion && fs::exists(d.path() / "bin" / "initdb")) {
      bestVersion = version;
      best = (d.path() / "bin").string();
    }
  }
  return best;
}

PgCluster::PgCluster(std::string bin) : bin_(std::move(bin)) {
  char pattern[] = "/tmp/lumiset-pg-XXXXXX";
  // On failure dir_ stays empty, which Start reports and Stop and the destructor treat as nothing
  // to do.
  if (mkdtemp(pattern)) dir_ = pattern;
  if (geteuid() == 0) {
    if (const passwd* pw = getpwnam("nobody")) {
      // The setpriv prefix is set only when the folder really changed owner; otherwise commands
      // run as the current user.
      if (chown(dir_.c_str(), pw->pw_uid, pw->pw_gid) == 0) {
        as_ = "setpriv --reuid=" + std::to_string(pw->pw_uid) +
              " --regid=" + std::to_string(pw->pw_gid) + " --clear-groups ";
      }
    }
  }
}

PgCluster::~PgCluster() {
  Stop();
  std::error_code ec;
  if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
}

std::string PgCluster::Run(const std::string& command) const {
  // Output is appended, so a failure's text also carries what earlier commands printed.
  const std::string full = as_ + command + " >>'" + dir_ + "/out' 2>&1";
  if (std::system(full.c_str()) == 0) return {};
  std::ifstream out(dir_ + "/out"), log(dir_ + "/log");
  std::stringstream text;
  text << "failed: " << command << "\n" << out.rdbuf() << log.rdbuf();
  return text.str();
}

std::string PgCluster::Start() {
  if (dir_.empty()) return "no temporary folder";
  // A restart after Stop reuses the existing data, so records already stored survive.
  if (!std::filesystem::exists(dir_ + "/data")) {
    const std::string pwfile = dir_ + "/pw";
    std::ofstream(pwfile) << kPassword << "\n";
    struct stat owner {};
    // The folder's owner is the user the server will run as (nobody under root), so the password
    // file must belong to it for initdb to read it.
    if (stat(dir_.c_str(), &owner) != 0 || chown(pwfile.c_str(), owner.st_uid, owner.st_gid) != 0) {
      return "cannot hand the password file to the server's user";
    }
    if (auto e = Run(bin_ + "/initdb -D '" + dir_ + "/data' -U " + kUser +
                     " --auth=scram-sha-256 --pwfile='" + pwfile + "' -E UTF8 --no-sync");
        !e.empty()) {
      return e;
    }
  }
  // -w waits up to 60 s until the server accepts connections; -k puts the socket in dir_, and an
  // empty listen_addresses opens no TCP port.
  return Run(bin_ + "/pg_ctl -D '" + dir_ + "/data' -l '" + dir_ + "/log' -w -t 60 -o \"-k '" +
             dir_ + "' -c listen_addresses='' -c fsync=off\" start");
}

std::string PgCluster::Stop() {
  // postmaster.pid exists only while the server runs, so stopping a stopped or never started
  // cluster returns empty without calling pg_ctl.
  if (dir_.empty() || !std::filesystem::exists(dir_ + "/data/postmaster.pid")) return {};
  return Run(bin_ + "/pg_ctl -D '" + dir_ + "/data' -w -t 60 -m fast stop");
}

std::string PgCluster::Connection(const std::string& db, const std::string& password) const {
  // A host value that is a path makes libpq use the Unix socket in that folder; values are not
  // quoted, so none may contain spaces.
  return "host=" + dir_ + " user=" + kUser + " password=" + password + " dbname=" + db;
}

std::string PgCluster::CreateDatabase(const std::string& db) const {
  // Connects to the built-in database "postgres", because the new database does not exist yet.
  PGconn* conn = PQconnectdb(Connection("postgres").c_str());
  std::string error;
  if (PQstatus(conn) != CONNECTION_OK) {
    error = PQerrorMessage(conn);
  } else {
    PGresult* r = PQexec(conn, ("CREATE DATABASE " + db).c_str());
    if (PQresultStatus(r) != PGRES_COMMAND_OK) error = PQresultErrorMessage(r);
    PQclear(r);
  }
  // PQconnectdb returns an object even when the connection fails, so it is finished on both paths.
  PQfinish(conn);
  return error;
}

}  // namespace lumiset::testing
