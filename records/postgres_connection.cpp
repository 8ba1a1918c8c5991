// The shared back end's client: libpq, every statement through PQexecParams
// with its values as parameters (bytea in binary form, so any byte passes).
#include <libpq-fe.h>

#include <cstring>

#include "records/records_store.h"
#include "records/sql_connection.h"

namespace krt::records {
namespace {

// The bytes of a bytea in libpq's text output ("\x414243").
std::string DecodeBytea(const char* text) {
  std::size_t size = 0;
  // PQunescapeBytea returns a libpq-allocated buffer and its size, freed with PQfreemem after
  // copying. A null result yields an empty string, the same as an empty bytea.
  unsigned char* bytes = PQunescapeBytea(reinterpret_cast<const unsigned char*>(text), &size);
  if (bytes == nullptr) return {};
  std::string out(reinterpret_cast<const char*>(bytes), size);
  PQfreemem(bytes);
  return out;
}

// One line: libpq's texts end in a newline and may hold several lines.
std::string OneLine(const char* text) {
  std::string s = text != nullptr ? text : "";
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  for (char& c : s) {
    if (c == '\n' || c == '\t') c = ' ';
  }
  return s;
}

// Texts libpq gives when no server answered at all (none of them comes from
// a server that refused us, which answers with FATAL or an authentication
// error).
bool SaysUnreachable(const std::string& text) {
  static const char* const kSigns[] = {"could not connect",
                                       "Connection refused",
                                       "No such file or directory",
                                       "timeout expired",
                                       "server closed the connection",
                                       "could not translate host name",
                                       "Network is unreachable",
                                       "No route to host",
                                       "could not receive data",
                                       "could not send data",
                                       "connection to server was lost",
                                       "no connection to the server",
                                       "the database system is starting up",
                                       "the database system is shutting down",
                                       "terminating connection due to administrator command"};
  // This is a substring match anywhere in the one-line message. Exec relies on it only when a
  // failed result has no SQLSTATE. OpenPostgres uses it for every failed connect, and a match
  // there gives kStoreUnreachable instead of kStoreFailed.
  for (const char* sign : kSigns) {
    if (text.find(sign) != std::string::npos) return true;
  }
  return false;
}

// Owns one PGconn and finishes it in the destructor. After each Exec, the unique, lost and
// change-count values describe that statement only. in_transaction_ follows the BEGIN, COMMIT and
// ROLLBACK statements that succeeded.
class PostgresConnection : public SqlConnection {
 public:
  explicit PostgresConnection(PGconn* conn) : conn_(conn) {}
  ~PostgresConnection() override { PQfinish(conn_); }

  bool IsPostgres() const override { return true; }

  ResultCode Exec(const std::string& sql, const std::vector<SqlParam>& params,
                  std::vector<SqlRow>* rows) override {
    // The flags are reset on entry, so a failure on an earlier statement does not leak into this
    // one.
    unique_ = false;
    lost_ = false;
    if (PQstatus(conn_) != CONNECTION_OK) {
      // The server went away since the last statement: one new attempt, and
      // never inside a transaction, whose work is gone with the connection.
      if (in_transaction_) return Lost("the connection was lost inside a transaction");
      // PQreset closes the socket and reconnects with the connection's original parameters,
      // blocking like a fresh connect.
      PQreset(conn_);
      if (PQstatus(conn_) != CONNECTION_OK) return Lost(OneLine(PQerrorMessage(conn_)));
    }
    // These are parallel arrays for PQexecParams, where a null value means SQL NULL. numbers is
    // sized in full up front, so the c_str pointers taken from it stay valid until the call.
    std::vector<const char*> values(params.size(), nullptr);
    std::vector<int> lengths(params.size(), 0);
    std::vector<int> formats(params.size(), 0);
    std::vector<std::string> numbers(params.size());
    for (std::size_t i = 0; i < params.size(); ++i) {
      const SqlParam& p = params[i];
      switch (p.kind) {
        case SqlParam::Kind::kText:
          values[i] = p.data.c_str();
          break;
        case SqlParam::Kind::kBlob:
          // Binary format with an explicit length lets embedded zero bytes pass unchanged.
          values[i] = p.data.data();
          lengths[i] = static_cast<int>(p.data.size());
          formats[i] = 1;
          break;
        case SqlParam::Kind::kInt:
          numbers[i] = std::to_string(p.number);
          values[i] = numbers[i].c_str();
          break;
        case SqlParam::Kind::kNull:
          break;
      }
    }
    // Null parameter types let the server infer each type. The final 0 asks for text results,
    // which is why bytea columns arrive escaped and are decoded below.
    PGresult* res = PQexecParams(conn_, sql.c_str(), static_cast<int>(params.size()), nullptr,
                                 values.data(), lengths.data(), formats.data(), 0);
    // A null result from libpq is handled like a fatal error, with the message taken from the
    // connection.
    const ExecStatusType status = res != nullptr ? PQresultStatus(res) : PGRES_FATAL_ERROR;
    if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) {
      const char* state = res != nullptr ? PQresultErrorField(res, PG_DIAG_SQLSTATE) : nullptr;
      // The result's own message is preferred; the connection's message is used when the result
      // has none or its message is empty.
      error_ =
          OneLine(res != nullptr && PQresultErrorMessage(res)[0] != '\0' ? PQresultErrorMessage(res)
                                                                         : PQerrorMessage(conn_));
      // This sets the flag that UniqueViolation reports, from the SQLSTATE alone.
      unique_ = state != nullptr && std::strcmp(state, "23505") == 0;
      // SQLSTATE class 08 and 57P0x: the connection or the server went away.
      lost_ = PQstatus(conn_) != CONNECTION_OK ||
              (state != nullptr &&
               (std::strncmp(state, "08", 2) == 0 || std::strncmp(state, "57P0", 4) == 0)) ||
              (state == nullptr && SaysUnreachable(error_));
      PQclear(res);
      // After a failed statement the server rejects further commands in the transaction until it
      // ends, so ROLLBACK closes it. A lost connection has no transaction left to roll back.
      if (in_transaction_ && !lost_) {
        PQclear(PQexec(conn_, "ROLLBACK"));
      }
      in_transaction_ = false;
      return lost_ ? rc::kStoreUnreachable : rc::kStoreFailed;
    }
    // Transaction tracking changes only on success, matched by the statement's leading word.
    TrackTransaction(sql);
    changes_ = 0;
    // PQcmdTuples gives the affected-row count as text, empty for commands without one, so
    // changes_ stays 0 in that case. For example, "INSERT 0 3" gives 3.
    if (const char* n = PQcmdTuples(res); n != nullptr && n[0] != '\0') changes_ = std::atoll(n);
    if (rows != nullptr && status == PGRES_TUPLES_OK) {
      const int count = PQntuples(res);
      const int columns = PQnfields(res);
      for (int r = 0; r < count; ++r) {
        SqlRow row(static_cast<std::size_t>(columns));
        for (int c = 0; c < columns; ++c) {
          // A NULL cell is skipped, leaving its SqlValue as the row constructed it.
          if (PQgetisnull(res, r, c)) continue;
          SqlValue& v = row[static_cast<std::size_t>(c)];
          v.null = false;
          const char* text = PQgetvalue(res, r, c);
          // Columns of type bytea (by OID) become raw bytes. Every other type keeps the server's
          // text form.
          v.data = PQftype(res, c) == kByteaOid ? DecodeBytea(text) : std::string(text);
        }
        rows->push_back(std::move(row));
      }
    }
    PQclear(res);
    return rc::kOk;
  }

  std::int64_t Changes() const override { return changes_; }
  const std::string& Error() const override { return error_; }
  bool UniqueViolation() const override { return unique_; }
  bool ConnectionLost() const override { return lost_; }
  ResultCode BeginWrite() override { return Exec("BEGIN", {}, nullptr); }

 private:
  static constexpr Oid kByteaOid = 17;

  void TrackTransaction(const std::string& sql) {
    if (sql.rfind("BEGIN", 0) == 0) in_transaction_ = true;
    if (sql.rfind("COMMIT", 0) == 0 || sql.rfind("ROLLBACK", 0) == 0) in_transaction_ = false;
  }

  // Forgetting the transaction lets the next Exec try PQreset instead of refusing for good.
  ResultCode Lost(const std::string& why) {
    error_ = why;
    lost_ = true;
    in_transaction_ = false;
    return rc::kStoreUnreachable;
  }

  PGconn* conn_;
  std::string error_;
  std::int64_t changes_ = 0;
  bool unique_ = false;
  bool lost_ = false;
  bool in_transaction_ = false;
};

}  // namespace

ResultCode OpenPostgres(const std::vector<std::pair<std::string, std::string>>& params,
                        std::unique_ptr<SqlConnection>& out, std::string& error,
                        bool& unreachable) {
  // The arrays point into the strings held by params, so params must outlive the connect call.
  // Both arrays end in nullptr, as PQconnectdbParams requires. expand_dbname 0 takes a dbname
  // value literally, since the URL has already been split into keywords.
  std::vector<const char*> keys;
  std::vector<const char*> values;
  for (const auto& [k, v] : params) {
    keys.push_back(k.c_str());
    values.push_back(v.c_str());
  }
  keys.push_back(nullptr);
  values.push_back(nullptr);
  PGconn* conn = PQconnectdbParams(keys.data(), values.data(), 0);
  // This is null only when libpq could not allocate the connection object at all.
  if (conn == nullptr) {
    error = "out of memory";
    unreachable = false;
    return rc::kStoreFailed;
  }
  // Whether the server was unreachable or refused is decided by the message text. The half-made
  // connection is finished in either case.
  if (PQstatus(conn) != CONNECTION_OK) {
    error = OneLine(PQerrorMessage(conn));
    unreachable = SaysUnreachable(error);
    PQfinish(conn);
    return unreachable ? rc::kStoreUnreachable : rc::kStoreFailed;
  }
  // Quiet the server's notices ("relation already exists, skipping"): the
  // store never prints.
  PQsetNoticeProcessor(
      conn, [](void*, const char*) {}, nullptr);
  unreachable = false;
  // The connection object takes ownership of conn and calls PQfinish on it when destroyed.
  out = std::make_unique<PostgresConnection>(conn);
  return rc::kOk;
}

}  // namespace krt::records
