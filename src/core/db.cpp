/*
 * Runs SQL through SQLite and turns failing result codes into Error exceptions. A Connection
 * compiles a Statement, or lends one from its cache; the caller binds values, steps, and reads
 * columns while a row is current. A Transaction borrows the Connection, starts and commits through
 * that same cache, and rolls back when it dies uncommitted. Moves leave null handles behind, which
 * SQLite's finalize and close calls accept, so destructors need no checks.
 */
#include "core/db.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <new>

#include "core/text.hpp"

namespace core::db {
namespace {

// Call this straight after the failing SQLite call: the text and extended code are read from the
// connection, whose error state the next call may overwrite. Without a connection, only the
// generic text for `code` is available.
[[noreturn]] void fail(sqlite3* connection, int code) {
  std::string message = connection ? sqlite3_errmsg(connection) : sqlite3_errstr(code);
  if (connection) code = sqlite3_extended_errcode(connection);
  throw Error(message, code);
}

void check(sqlite3* connection, int code) {
  if (code != SQLITE_OK) fail(connection, code);
}

}  // namespace

Error::Error(const std::string& message) : Error(message, SQLITE_ERROR) {}

Error::Error(const std::string& message, int code) : std::runtime_error(message), code_(code) {}

// The low byte of an extended code is its primary code: SQLITE_CONSTRAINT_UNIQUE is 2067 = 8 * 256
// + 19, and 2067 & 0xff gives 19, SQLITE_CONSTRAINT.
bool Error::constraint() const {
  return (code_ & 0xff) == SQLITE_CONSTRAINT;
}

// The length is passed, so `sql` needs no terminating zero. Only the first statement in the text
// is compiled, since the tail pointer is null. On failure SQLite leaves the handle null, so
// throwing from here leaks nothing.
Statement::Statement(sqlite3* connection, std::string_view sql) : connection_(connection) {
  check(connection, sqlite3_prepare_v2(connection, sql.data(), static_cast<int>(sql.size()),
                                       &statement_, nullptr));
}

Statement::Statement(Statement&& other) noexcept
    : statement_(std::exchange(other.statement_, nullptr)),
      connection_(std::exchange(other.connection_, nullptr)) {}

Statement& Statement::operator=(Statement&& other) noexcept {
  if (this != &other) {
    sqlite3_finalize(statement_);
    statement_ = std::exchange(other.statement_, nullptr);
    connection_ = std::exchange(other.connection_, nullptr);
  }
  return *this;
}

Statement::~Statement() {
  sqlite3_finalize(statement_);
}

// SQLite refuses a bind on a statement that has been stepped and not reset, and check() throws
// then; this holds for every overload.
Statement& Statement::bind(int index, Null) {
  check(connection_, sqlite3_bind_null(statement_, index));
  return *this;
}

Statement& Statement::bind(int index, std::int64_t value) {
  check(connection_, sqlite3_bind_int64(statement_, index, value));
  return *this;
}

Statement& Statement::bind(int index, double value) {
  check(connection_, sqlite3_bind_double(statement_, index, value));
  return *this;
}

Statement& Statement::bind(int index, std::string_view text) {
  // SQLITE_TRANSIENT makes SQLite copy the bytes before returning, so `text` may die right after
  // the call.
  check(connection_, sqlite3_bind_text64(statement_, index, text.data(), text.size(),
                                         SQLITE_TRANSIENT, SQLITE_UTF8));
  return *this;
}

Statement& Statement::bind(int index, Held text) {
  check(connection_, sqlite3_bind_text64(statement_, index, text.text.data(), text.text.size(),
                                         SQLITE_STATIC, SQLITE_UTF8));
  return *this;
}

Statement& Statement::bind(int index, const std::optional<std::string>& text) {
  // An empty optional becomes NULL, while a present but empty string stays empty text.
  return text ? bind(index, std::string_view(*text)) : bind(index, Null{});
}

Statement& Statement::bind_blob(int index, std::string_view bytes) {
  check(connection_,
        sqlite3_bind_blob64(statement_, index, bytes.data(), bytes.size(), SQLITE_TRANSIENT));
  return *this;
}

// Anything but a row or completion throws, including a lock still held when the busy timeout runs
// out. The statement is not reset here; that is left to its user.
bool Statement::step() {
  const int code = sqlite3_step(statement_);
  if (code == SQLITE_ROW) return true;
  if (code == SQLITE_DONE) return false;
  fail(connection_, code);
}

void Statement::run() {
  while (step()) {
  }
}

// sqlite3_reset keeps the bindings, so they are cleared separately. Its result repeats the error
// of the last step, which step() has already thrown.
void Statement::reset() noexcept {
  sqlite3_reset(statement_);
  sqlite3_clear_bindings(statement_);
}

// Ask for the type before reading the value: a converting read, such as text() on an integer,
// leaves the reported type undefined.
bool Statement::is_number(int column) const {
  const int type = sqlite3_column_type(statement_, column);
  return type == SQLITE_INTEGER || type == SQLITE_FLOAT;
}

bool Statement::is_null(int column) const {
  return sqlite3_column_type(statement_, column) == SQLITE_NULL;
}

std::int64_t Statement::integer(int column) const {
  return sqlite3_column_int64(statement_, column);
}

double Statement::real(int column) const {
  return sqlite3_column_double(statement_, column);
}

std::string Statement::text(int column) const {
  // The text must be fetched before its size, because fetching may convert the value and change
  // its byte count. NULL yields an empty string; use optional_text() to tell them apart.
  const auto* data = reinterpret_cast<const char*>(sqlite3_column_text(statement_, column));
  const int size = sqlite3_column_bytes(statement_, column);
  return data ? std::string(data, static_cast<std::size_t>(size)) : std::string();
}

std::optional<std::string> Statement::optional_text(int column) const {
  if (is_null(column)) return std::nullopt;
  return text(column);
}

namespace {

// unicode_lower(text): the full Unicode lower case, for searches that must match
// "Über" with "über" (SQLite's own lower() changes ASCII letters only).
void unicode_lower_function(sqlite3_context* context, int, sqlite3_value** values) {
  if (sqlite3_value_type(values[0]) == SQLITE_NULL) {
    sqlite3_result_null(context);
    return;
  }
  const auto* text = reinterpret_cast<const char*>(sqlite3_value_text(values[0]));
  const auto size = static_cast<std::size_t>(sqlite3_value_bytes(values[0]));
  const std::string_view value(text ? text : "", size);
  // Searches run this once per row: ASCII text, the common case, is lowered into
  // SQLite's own buffer without another copy.
  if (std::all_of(value.begin(), value.end(),
                  [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
    // The extra byte keeps the request above zero for empty text: sqlite3_malloc64(0) returns
    // null, which would be taken for lack of memory.
    auto* lowered = static_cast<char*>(sqlite3_malloc64(size + 1));
    if (lowered == nullptr) {
      sqlite3_result_error_nomem(context);
      return;
    }
    for (std::size_t i = 0; i < size; ++i) {
      const char c = value[i];
      lowered[i] = c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
    }
    // SQLite takes ownership of the buffer and releases it with sqlite3_free.
    sqlite3_result_text64(context, lowered, size, sqlite3_free, SQLITE_UTF8);
    return;
  }
  // A C++ exception must not unwind through SQLite's C frames, so a failed allocation is reported
  // as a result instead.
  try {
    const std::string lowered = unicode_lower(value);
    sqlite3_result_text64(context, lowered.data(), lowered.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
  } catch (const std::bad_alloc&) {
    sqlite3_result_error_nomem(context);
  }
}

}  // namespace

Connection Connection::open(const std::string& path) {
  // SQLite counts the memory it holds under one lock of the whole process, taken
  // at every allocation of every connection; nothing here reads the count. Only
  // possible before SQLite's first use, which the first open is.
  static const int uncounted = sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
  static_cast<void>(uncounted);
  Connection connection;
  const int flags =
      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
  // SQLite usually hands back a handle even when opening fails. It is stored in `connection`
  // directly, so the throw below still closes it, after the message has been copied.
  const int code = sqlite3_open_v2(path.c_str(), &connection.connection_, flags, nullptr);
  if (code != SQLITE_OK) {
    std::string message =
        connection.connection_ ? sqlite3_errmsg(connection.connection_) : sqlite3_errstr(code);
    const int extended =
        connection.connection_ ? sqlite3_extended_errcode(connection.connection_) : code;
    throw Error(message, extended);
  }
  sqlite3_extended_result_codes(connection.connection_, 1);
  sqlite3_busy_timeout(connection.connection_, 5000);
  check(connection.connection_,
        sqlite3_create_function_v2(connection.connection_, "unicode_lower", 1,
                                   SQLITE_UTF8 | SQLITE_DETERMINISTIC | SQLITE_INNOCUOUS, nullptr,
                                   unicode_lower_function, nullptr, nullptr, nullptr));
  return connection;
}

// The map itself stays where it is and only its pointer moves, so handles already lent by cached()
// keep pointing at live statements.
Connection::Connection(Connection&& other) noexcept
    : connection_(std::exchange(other.connection_, nullptr)), cache_(std::move(other.cache_)) {}

Connection& Connection::operator=(Connection&& other) noexcept {
  if (this != &other) {
    // Kept statements are finalized before their connection closes. One from prepare() that is
    // still alive makes sqlite3_close_v2 postpone the real close until it is finalized.
    cache_.reset();
    sqlite3_close_v2(connection_);
    connection_ = std::exchange(other.connection_, nullptr);
    cache_ = std::move(other.cache_);
  }
  return *this;
}

Connection::~Connection() {
  cache_.reset();
  sqlite3_close_v2(connection_);
}

void Connection::exec(std::string_view sql) {
  char* error = nullptr;
  // sqlite3_exec needs a zero-terminated string, which a view does not promise.
  const std::string text(sql);
  if (sqlite3_exec(connection_, text.c_str(), nullptr, nullptr, &error) != SQLITE_OK) {
    std::string message = error ? error : sqlite3_errmsg(connection_);
    sqlite3_free(error);
    throw Error(message, sqlite3_extended_errcode(connection_));
  }
}

Statement Connection::prepare(std::string_view sql) {
  return Statement(connection_, sql);
}

// The key is the exact text and entries stay as long as the connection's cache, so pass values as
// parameters rather than building them into the SQL. Two live handles for the same text share one
// statement, and the first to end resets it for both.
CachedStatement Connection::cached(std::string_view sql) {
  if (!cache_) cache_ = std::make_unique<std::unordered_map<std::string, Statement>>();
  auto found = cache_->find(std::string(sql));
  if (found == cache_->end()) {
    // The statement is compiled before insertion, so SQL that fails leaves no entry. References to
    // map elements survive rehashing, so later additions do not disturb lent handles.
    found = cache_->emplace(std::string(sql), Statement(connection_, sql)).first;
  }
  return CachedStatement(found->second);
}

// Walks SQLite's own list, so statements from prepare() are covered as well as kept ones. Bindings
// stay in place.
void Connection::settle() noexcept {
  if (connection_ == nullptr) return;  // closed, or moved from
  for (sqlite3_stmt* statement = sqlite3_next_stmt(connection_, nullptr); statement != nullptr;
       statement = sqlite3_next_stmt(connection_, statement)) {
    if (sqlite3_stmt_busy(statement)) sqlite3_reset(statement);
  }
}

std::int64_t Connection::last_insert_rowid() const {
  return sqlite3_last_insert_rowid(connection_);
}

std::int64_t Connection::changes() const {
  return sqlite3_changes64(connection_);
}

// BEGIN and COMMIT run as kept statements: they are the same for every
// transaction, and parsing them again costs as much as a short write.
Transaction::Transaction(Connection& connection, Begin begin) : connection_(connection) {
  connection_.cached(begin == Begin::kImmediate ? "BEGIN IMMEDIATE" : "BEGIN").run();
}

// A destructor must not throw, and ROLLBACK can fail when SQLite has already ended the transaction
// after a serious error.
Transaction::~Transaction() {
  if (open_) {
    try {
      connection_.exec("ROLLBACK");
    } catch (...) {
    }
  }
}

void Transaction::commit() {
  connection_.cached("COMMIT").run();
  // Reached only when COMMIT succeeded; if it throws, the destructor still rolls back.
  open_ = false;
}

// For example, 50%_a becomes 50\%\_a. Working byte by byte suits UTF-8, whose multi-byte
// characters never contain these ASCII values.
std::string like_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == '\\' || c == '%' || c == '_') out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

}  // namespace core::db
