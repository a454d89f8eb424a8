// Tests only: reads back what a SeriesFile wrote, through the HDF5 library
// as any reader would (filters found as plugins in the library's default
// folder). Failures throw, so a test fails at the read that went wrong.
#pragma once

#include <hdf5.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace lumrake::record::testutil {

class Reader {
 public:
  // swmr: as a SWMR reader, for a file still (or left) open by its writer.
  explicit Reader(const std::string& path, bool swmr = false)
      : file_(H5Fopen(path.c_str(), H5F_ACC_RDONLY | (swmr ? H5F_ACC_SWMR_READ : 0u), H5P_DEFAULT)) {
    if (file_ < 0) throw std::runtime_error("cannot open " + path);
  }
  ~Reader() { H5Fclose(file_); }

  bool exists(const std::string& name) const { return H5Lexists(file_, name.c_str(), H5P_DEFAULT) > 0; }

  std::vector<hsize_t> dims(const std::string& name) const {
    hid_t set = open(name);
    hid_t space = H5Dget_space(set);
    std::vector<hsize_t> d(static_cast<std::size_t>(H5Sget_simple_extent_ndims(space)));
    H5Sget_simple_extent_dims(space, d.data(), nullptr);
    H5Sclose(space);
    H5Dclose(set);
    return d;
  }

  // The whole dataset converted to T (int64 lists, pixels). Its extent is
  // asked of the open dataset, as h5py does: a virtual dataset's extent is
  // worked out then.
  template <typename T>
  std::vector<T> read(const std::string& name, hid_t memType) const {
    hid_t set = open(name);
    hid_t space = H5Dget_space(set);
    const auto count = static_cast<hsize_t>(H5Sget_simple_extent_npoints(space));
    std::vector<T> out(count);
    hid_t memory = H5Screate_simple(1, &count, nullptr);
    herr_t rc = count == 0 ? 0 : H5Dread(set, memType, memory, space, H5P_DEFAULT, out.data());
    H5Sclose(memory);
    H5Sclose(space);
    H5Dclose(set);
    if (rc < 0) throw std::runtime_error("cannot read " + name);
    return out;
  }

  std::vector<std::int64_t> ints(const std::string& name) const { return read<std::int64_t>(name, H5T_NATIVE_INT64); }

  // A scalar text or every text of a list.
  std::vector<std::string> texts(const std::string& name) const {
    hid_t set = open(name);
    hid_t type = H5Dget_type(set);
    hid_t space = H5Dget_space(set);
    const hssize_t count = H5Sget_simple_extent_npoints(space);
    std::vector<char*> raw(static_cast<std::size_t>(count));
    herr_t rc = count == 0 ? 0 : H5Dread(set, type, H5S_ALL, H5S_ALL, H5P_DEFAULT, raw.data());
    std::vector<std::string> out;
    for (char* t : raw) out.emplace_back(t ? t : "");
    if (count > 0) H5Dvlen_reclaim(type, space, H5P_DEFAULT, raw.data());
    H5Sclose(space);
    H5Tclose(type);
    H5Dclose(set);
    if (rc < 0) throw std::runtime_error("cannot read " + name);
    return out;
  }

  std::string text(const std::string& name) const { return texts(name).at(0); }

  std::string attribute(const std::string& object, const std::string& name) const {
    hid_t attr = H5Aopen_by_name(file_, object.c_str(), name.c_str(), H5P_DEFAULT, H5P_DEFAULT);
    if (attr < 0) throw std::runtime_error("no attribute " + object + "@" + name);
    hid_t type = H5Aget_type(attr);
    char* value = nullptr;
    H5Aread(attr, type, &value);
    std::string out = value ? value : "";
    H5free_memory(value);
    H5Tclose(type);
    H5Aclose(attr);
    return out;
  }

  // (filter id, flags, values) of the dataset's first filter, or id -1.
  struct Filter {
    int id = -1;
    std::vector<unsigned> values;
  };
  Filter filter(const std::string& name) const {
    hid_t set = open(name);
    hid_t plist = H5Dget_create_plist(set);
    Filter f;
    if (H5Pget_nfilters(plist) > 0) {
      unsigned flags = 0;
      std::size_t n = 8;
      f.values.resize(n);
      char label[64];
      f.id = H5Pget_filter2(plist, 0, &flags, &n, f.values.data(), sizeof label, label, nullptr);
      f.values.resize(n);
    }
    H5Pclose(plist);
    H5Dclose(set);
    return f;
  }

 private:
  hid_t open(const std::string& name) const {
    hid_t set = H5Dopen2(file_, name.c_str(), H5P_DEFAULT);
    if (set < 0) throw std::runtime_error("no dataset " + name);
    return set;
  }

  hid_t file_;
};

}  // namespace lumrake::record::testutil
