// The LevelDB environment of the baseline store: LevelDB's own, except that
// table files are read with copies into its buffers (platform::ReadAtFile)
// instead of being mapped. LevelDB maps up to 1000 table files on a 64-bit
// system, and every page a read touches then stays in the process's resident
// set: a store of a million URLs added about 260 bytes per URL that way. Read
// by copy, a table costs only its index, filter and the blocks the block
// cache keeps, all bounded by the store's options.
//
// Thread safety: as LevelDB's default environment (any thread).
#pragma once

namespace leveldb {
class Env;
}  // namespace leveldb

// The process-wide environment; never destroyed (databases may close while
// statics are torn down).
leveldb::Env* BaselineEnv();
