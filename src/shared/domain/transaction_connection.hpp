#pragma once

// The connection of the caller's open transaction, as a domain port names it.
//
// A port whose work must commit or roll back with the caller's own writes (a
// score update beside the change that caused it) takes the connection the
// caller's transaction runs on. The domain only hands it on: the type is
// declared here and defined by the kernel's SQLite wrapper
// (shared/infrastructure/sqlite.hpp), which only the implementations of such a
// port and their callers include.

namespace qv::shared::sqlite {

class Connection;

}  // namespace qv::shared::sqlite
