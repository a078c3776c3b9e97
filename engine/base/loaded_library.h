// Shared objects opened when first needed instead of linked: every object a
// program links, with its chain of dependencies, is loaded and relocated
// on every start, needed or not.
#pragma once

#include <dlfcn.h>

#include <initializer_list>
#include <string>
#include <vector>

namespace qn::base {

class LoadedLibraries {
 public:
  // Opens each object by its soname. They stay open for the process's
  // life, since what is found in them is kept.
  explicit LoadedLibraries(std::initializer_list<const char*> sonames) {
    for (const char* name : sonames) {
      void* handle = dlopen(name, RTLD_NOW | RTLD_LOCAL);
      if (handle == nullptr) {
        const char* text = dlerror();
        error_ = text ? text : name;
        return;
      }
      handles_.push_back(handle);
    }
  }

  // Points slot at name in one of the objects; a miss leaves it null and
  // error() naming it.
  template <class F>
  void find(F& slot, const char* name) {
    for (void* handle : handles_) {
      if (void* at = dlsym(handle, name)) {
        slot = reinterpret_cast<F>(at);
        return;
      }
    }
    if (error_.empty()) error_ = std::string("the library lacks ") + name;
  }

  bool ok() const { return error_.empty(); }
  const std::string& error() const { return error_; }

 private:
  std::vector<void*> handles_;
  std::string error_;
};

}  // namespace qn::base

// For a table of entry points listed as X(name): a member per entry,
// typed as the header declares it, and its look-up.
#define QN_LOADED_MEMBER(name) decltype(&::name) name = nullptr;
#define QN_LOADED_FIND_IN(libs, table, name) (libs).find((table).name, #name);
