#include "collection/baseline_env.h"

#include <cstring>
#include <memory>
#include <new>
#include <string>

#include <leveldb/env.h>
#include <leveldb/status.h>

#include "platform/read_at_file.h"

namespace {

leveldb::Status ReadError(const std::string& path, int error) {
  if (error == ENOENT) return leveldb::Status::NotFound(path, std::strerror(error));
  return leveldb::Status::IOError(path, std::strerror(error));
}

class CopyingRandomAccessFile final : public leveldb::RandomAccessFile {
 public:
  CopyingRandomAccessFile(std::string path, std::unique_ptr<platform::ReadAtFile> file)
      : path_(std::move(path)), file_(std::move(file)) {}

  leveldb::Status Read(uint64_t offset, size_t n, leveldb::Slice* result,
                       char* scratch) const override {
    size_t got = 0;
    int error = 0;
    if (!file_->ReadAt(offset, n, scratch, &got, &error)) {
      *result = leveldb::Slice(scratch, 0);
      return ReadError(path_, error);
    }
    *result = leveldb::Slice(scratch, got);
    return leveldb::Status::OK();
  }

 private:
  const std::string path_;
  const std::unique_ptr<platform::ReadAtFile> file_;
};

class CopyingEnv final : public leveldb::EnvWrapper {
 public:
  CopyingEnv() : leveldb::EnvWrapper(leveldb::Env::Default()) {}

  leveldb::Status NewRandomAccessFile(const std::string& path,
                                      leveldb::RandomAccessFile** result) override {
    *result = nullptr;
    int error = 0;
    std::unique_ptr<platform::ReadAtFile> file = platform::ReadAtFile::Open(path, &error);
    if (!file) return ReadError(path, error);
    *result = new CopyingRandomAccessFile(path, std::move(file));
    return leveldb::Status::OK();
  }
};

}  // namespace

leveldb::Env* BaselineEnv() {
  alignas(CopyingEnv) static unsigned char storage[sizeof(CopyingEnv)];
  static CopyingEnv* const env = new (storage) CopyingEnv();
  return env;
}
