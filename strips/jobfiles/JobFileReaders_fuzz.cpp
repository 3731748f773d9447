// Fuzz target of the SBX and SDF readers. Each input is written to a file of this process
// on /dev/shm, named ".SBX" and then ".SDF" (the handler opens by extension), and read
// by SBXSource and SDFFileReader: a file that passes is read whole (every SBX record
// and image, every SDF record's data), a refusal must be an Error 907 to 910 that leaves
// the job record and the open-file list as they were. Anything else (another code,
// another exception, a read that contradicts the checks) aborts with a message, which
// libFuzzer reports as a finding; memory faults are the sanitizers' part.
//
// Reports are kept quiet (no log file, no error list) and, unless ORVIX_REGISTRY names
// one, go through a registry of the target's own beside its files.
#include <algorithm>
#include <cstdlib>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <exception>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "app/Error.h"
#include "app/JobRecords.h"
#include "platform/FileOps.h"
#include "platform/Registry.h"
#include "strips/jobfiles/OpenFileList.h"
#include "strips/jobfiles/SBXSource.h"
#include "strips/jobfiles/SDFFileReader.h"

namespace {

class FuzzFiles {
 public:
  FuzzFiles() {
    base_ = Reserve("/dev/shm");
    if (base_.empty()) base_ = Reserve(std::filesystem::temp_directory_path().string());
    Error::SetLogMask(0);
    Error::SetGuiMask(0);
    const char* registry = std::getenv("ORVIX_REGISTRY");
    if (registry == nullptr || *registry == '\0') {
      store_ = platform::RegistryStore::Open(base_ + ".db");
      platform::RegistryStore::SetDefault(store_);
    }
  }
  ~FuzzFiles() {
    if (store_) platform::RegistryStore::SetDefault(nullptr);
    store_.reset();
    for (const char* suffix : {"", ".SBX", ".SDF", ".db", ".db-wal", ".db-shm", ".db-changes"}) platform::DeleteFile(base_ + suffix);
  }
  FuzzFiles(const FuzzFiles&) = delete;
  FuzzFiles& operator=(const FuzzFiles&) = delete;

  std::string Sbx() const { return base_ + ".SBX"; }
  std::string Sdf() const { return base_ + ".SDF"; }

 private:
  // A name of this process in folder (the empty file keeps it taken), or "".
  static std::string Reserve(const std::string& folder) {
    std::string name = folder + "/orvix-jobfile-fuzz-XXXXXX";
    const int fd = platform::GetFileOps().CreateTemp(name);
    if (fd < 0) return {};
    platform::CloseFile(fd);
    return name;
  }

  std::string base_;
  std::shared_ptr<platform::RegistryStore> store_;
};

FuzzFiles& Files() {
  static FuzzFiles files;
  return files;
}

bool WriteInput(const std::string& path, const uint8_t* data, size_t size) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  return static_cast<bool>(out);
}

EXPOSUREJOBSTRUCT JobFor(const std::string& path) {
  EXPOSUREJOBSTRUCT job;
  job.jobID = 35;
  SetText(job.fileName, path);
  return job;
}

std::string Refusal(const Error& e, const EXPOSUREJOBSTRUCT& job, const EXPOSUREJOBSTRUCT& before) {
  if (e.GetCode() < 907 || e.GetCode() > 910) return "refused with code " + std::to_string(e.GetCode());
  if (std::memcmp(&job, &before, sizeof job) != 0) return "a refusal changed the job record";
  return {};
}

// A passing SBX file holds exactly N records and images behind the header (with N = 0
// the image size is not bounded by anything and nothing is sized from it).
std::string ReadSbx(const std::string& path, size_t size) {
  EXPOSUREJOBSTRUCT job = JobFor(path);
  const EXPOSUREJOBSTRUCT before = job;
  try {
    SBXSource source(&job, true);
    const int32_t images = source.HeaderWord(SBXSource::kImageCountOffset);
    const int64_t record = source.GetRecordBytes();
    if (images > 0 && (record <= 0 || static_cast<uint64_t>(record) > size))
      return "an SBX record larger than the file passed";
    std::vector<uint8_t> buffer(images > 0 ? static_cast<size_t>(record) : 1);
    for (int32_t i = 0; i < images; ++i) {
      if (platform::ReadFully(source.GetFileHandle(), buffer.data(), buffer.size()) != record)
        return "SBX image " + std::to_string(i) + " is not in the file";
    }
    uint8_t more = 0;
    if (platform::ReadFully(source.GetFileHandle(), &more, 1) != 0) return "an SBX file longer than its images passed";
    if (job.allocation.middleLine != 0 || job.fileResolutionX == 0 || job.fileResolutionY == 0)
      return "SBX header values not adjusted";
  } catch (const Error& e) {
    return Refusal(e, job, before);
  }
  return {};
}

// Every record's data reads exactly when it lies in the file.
std::string ReadSdf(const std::string& path) {
  EXPOSUREJOBSTRUCT job = JobFor(path);
  const EXPOSUREJOBSTRUCT before = job;
  try {
    SDFFileReader reader(&job, true);
    const uint64_t fileSize = reader.GetFileSize();
    if (reader.GetStripRecordCount() > fileSize / 4) return "more SDF records than length words";
    FILEINFO_STRIP_SCR_STRUCT record;
    for (int i = 0; reader.GetStripRecord(record, i); ++i) {
      if (record.stripText[sizeof record.stripText - 1] != '\0' ||
          record.projectorValue[sizeof record.projectorValue - 1] != '\0')
        return "an SDF record text without its end";
      const bool inFile = record.dataOffset <= fileSize && record.dataLength <= fileSize - record.dataOffset;
      std::vector<uint8_t> buffer(std::max<size_t>(1, std::min<uint64_t>(record.dataLength, fileSize)));
      if (reader.ReadStripData(record, buffer.data(), buffer.size()) != inFile)
        return "SDF record " + std::to_string(i) + ": data read " + (inFile ? "failed" : "beyond the file");
    }
    if (job.headerTail[2] != 778 || (job.jobFlags & EXPOSUREJOBSTRUCT::kJobFlagOwnHeadDisplacement) == 0)
      return "SDF job record not written";
  } catch (const Error& e) {
    return Refusal(e, job, before);
  }
  return {};
}

std::string Checked(std::string fault) {
  if (fault.empty() && !OpenFileList::Instance().Snapshot().empty()) return "a file stayed in the open-file list";
  return fault;
}

}  // namespace

// The check of one input: empty when the readers behaved, else what went wrong.
std::string CheckJobFileReaders(const uint8_t* data, size_t size) {
  FuzzFiles& files = Files();
  try {
    if (!WriteInput(files.Sbx(), data, size) || !WriteInput(files.Sdf(), data, size))
      return "the input could not be written";
    std::string fault = Checked(ReadSbx(files.Sbx(), size));
    if (fault.empty()) fault = Checked(ReadSdf(files.Sdf()));
    return fault;
  } catch (const std::exception& e) {
    return std::string("exception: ") + e.what();
  }
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string fault = CheckJobFileReaders(data, size);
  if (!fault.empty()) {
    std::fprintf(stderr, "job file readers: %s (input of %zu bytes)\n", fault.c_str(), size);
    std::abort();
  }
  return 0;
}
