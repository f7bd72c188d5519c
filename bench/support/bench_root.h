// A board root for a benchmark: a fresh directory /tmp/NAME.XXXXXX holding the unit's tmp/ and
// usrdata/, removed with everything in it when the object goes.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <string>
#include <sys/stat.h>

class BenchRoot {
  public:
    explicit BenchRoot(const char *name) {
        std::string name_template = std::string("/tmp/") + name + ".XXXXXX";
        if (!mkdtemp(name_template.data()))
            return;
        path_ = name_template;
        ::mkdir((path_ + "/tmp").c_str(), 0755);
        ::mkdir((path_ + "/usrdata").c_str(), 0755);
    }
    ~BenchRoot() {
        std::error_code ec;
        if (!path_.empty())
            std::filesystem::remove_all(path_, ec);
    }
    BenchRoot(const BenchRoot &) = delete;
    BenchRoot &operator=(const BenchRoot &) = delete;

    bool ok() const { return !path_.empty(); }
    const std::string &path() const { return path_; }

  private:
    std::string path_;
};
