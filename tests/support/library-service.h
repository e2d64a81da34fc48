// Test support: the real libkvzqx4.so loaded into the test program, and the real service it talks
// to.
//
// LibraryExports looks the okr exports (and the front ends' session starts) up in the library,
// loaded once per process from KVZ_LIB_DIR (else "lib"). LibraryService starts kestel -console
// with its store, sets the node's password through datamover and puts the client's environment
// (KESTEL_PORT, ZOLT_PROFILE, ...) into this process, where the library reads it. storedObjects()
// and objectBytes() read back what the service stored, through vrqadm the store's data files
// and its catalog (through the sqlite3 program).
// Header only; the test program links platform_os and dl and depends on kvzqx4, kestel, vrqadm
// and datamover.
#pragma once

#include <dlfcn.h>
#include <stdlib.h>
#include <sys/types.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "blapi/okr.h"
#include "tests/support/kestel-process.h"
#include "tests/support/program-run.h"

namespace kvztest {

inline void* libraryHandle() {
    static void* handle = [] {
        const char* dir = std::getenv("KVZ_LIB_DIR");
        return ::dlopen((std::string(dir ? dir : "lib") + "/libkvzqx4.so").c_str(), RTLD_NOW | RTLD_LOCAL);
    }();
    return handle;
}

template <class F>
F librarySymbol(const char* name) {
    void* h = libraryHandle();
    return h ? reinterpret_cast<F>(::dlsym(h, name)) : nullptr;
}

struct LibraryExports {
    decltype(&okrinit) init = librarySymbol<decltype(&okrinit)>("okrinit");
    decltype(&okropen) open = librarySymbol<decltype(&okropen)>("okropen");
    decltype(&okrwrite) write = librarySymbol<decltype(&okrwrite)>("okrwrite");
    decltype(&okrread) read = librarySymbol<decltype(&okrread)>("okrread");
    decltype(&okrclose) close = librarySymbol<decltype(&okrclose)>("okrclose");
    decltype(&okrremove) remove = librarySymbol<decltype(&okrremove)>("okrremove");
    decltype(&okrinfo) info = librarySymbol<decltype(&okrinfo)>("okrinfo");

    bool complete() const { return init && open && write && read && close && remove && info; }
};

// Threads and sockets of this process, to show that a run left none behind.
struct ProcessResources {
    size_t threads = 0;
    size_t sockets = 0;

    static ProcessResources now() {
        ProcessResources r;
        for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task"))
            ++r.threads;
        for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
            std::error_code ec;
            const std::filesystem::path target = std::filesystem::read_symlink(e.path(), ec);
            if (!ec && target.string().rfind("socket:", 0) == 0) ++r.sockets;
        }
        return r;
    }
};

// One object of the store as vrqadm lists it.
struct StoredObject {
    long long id = 0;
    std::string filespace;
    std::string hl;
    std::string ll;
    long long size = 0;
    std::string description;
};

class LibraryService {
  public:
    LibraryService() {
        kestel_.writeProfile();
        kestel_.start();
        std::ofstream(kestel_.file("pw")) << KestelProcess::kPassword << "\n";
        const ProgramResult pw =
            runProgram(KestelProcess::program("datamover"), {"-f", "password", "-p", kestel_.profile(), "-c"},
                       kestel_.clientEnvironment(), kestel_.folder(), kestel_.file("pw"));
        passwordSet_ = pw.code <= 1;  // 1: warnings only
        passwordOutput_ = pw.out + pw.err;
        exportEnvironment();
    }
    LibraryService(const LibraryService&) = delete;
    LibraryService& operator=(const LibraryService&) = delete;

    KestelProcess& kestel() { return kestel_; }
    bool ready() const { return passwordSet_; }
    const std::string& setupOutput() const { return passwordOutput_; }

    // The client's environment in this process (the library reads it at every open).
    void exportEnvironment() const {
        for (const std::string& kv : kestel_.clientEnvironment()) {
            const size_t eq = kv.find('=');
            ::setenv(kv.substr(0, eq).c_str(), kv.substr(eq + 1).c_str(), 1);
        }
    }

    std::vector<StoredObject> storedObjects() const {
        const std::string listing =
            kestel_.store().admin({"list-objects", "--store", kestel_.store().storeDir()});
        std::vector<StoredObject> objects;
        size_t start = listing.find('\n');  // after the heading
        while (start != std::string::npos && start + 1 < listing.size()) {
            const size_t end = listing.find('\n', start + 1);
            const std::string line =
                listing.substr(start + 1, end == std::string::npos ? end : end - start - 1);
            std::vector<std::string> c;
            for (size_t at = 0;;) {
                const size_t tab = line.find('\t', at);
                c.push_back(line.substr(at, tab == std::string::npos ? tab : tab - at));
                if (tab == std::string::npos) break;
                at = tab + 1;
            }
            if (c.size() >= 10)
                objects.push_back({std::stoll(c[0]), c[2], c[3], c[4], std::stoll(c[7]), c[9]});
            start = end;
        }
        return objects;
    }

    // The bytes of a stored object's data file.
    std::vector<char> objectBytes(long long id) const {
        char rel[64];
        std::snprintf(rel, sizeof rel, "/data/%02x/%lld.obj", static_cast<unsigned>(id & 0xff), id);
        std::ifstream in(kestel_.store().storeDir() + rel, std::ios::binary);
        return std::vector<char>(std::istreambuf_iterator<char>(in), {});
    }

    // Copies every stub object (file space "kvz") whose name begins with `from` under the name with
    // `to` in place of that beginning, in the store's catalog (sqlite3), data and info unchanged.
    void copyStubsUnder(const std::string& from, const std::string& to) const {
        const std::string sql =
            "INSERT INTO objects(fs_id, kind, hl, ll, obj_type, owner, descr, obj_info, mc, ins_date, "
            "exp_date,"
            " size_estimate, size, compressed, state, deact_date)"
            " SELECT o.fs_id, o.kind, o.hl, '" +
            to + "' || substr(o.ll, " + std::to_string(from.size() + 1) +
            "), o.obj_type, o.owner, o.descr, o.obj_info, o.mc, o.ins_date, o.exp_date, o.size_estimate, "
            "o.size,"
            " o.compressed, o.state, o.deact_date FROM objects o JOIN filespaces f ON f.id = o.fs_id"
            " WHERE f.name = 'kvz' AND substr(o.ll, 1, " +
            std::to_string(from.size()) + ") = '" + from + "';";
        kvz::os::ProcessOptions options;
        options.argv = {"sqlite3", kestel_.store().storeDir() + "/catalog.db", sql};
        options.output = kvz::os::ProcessOptions::Output::Pipe;
        options.errorToOutput = true;
        options.inputNull = true;
        auto child = kvz::os::ChildProcess::start(options);
        const std::string out = child.readAll();
        if (child.wait() != 0) throw std::runtime_error("sqlite3 failed: " + out);
    }

    // The obj_info record of a stored object, as bytes.
    std::vector<unsigned char> objectInfo(long long id) const {
        kvz::os::ProcessOptions options;
        options.argv = {"sqlite3", kestel_.store().storeDir() + "/catalog.db",
                        "SELECT hex(obj_info) FROM objects WHERE id = " + std::to_string(id) + ";"};
        options.output = kvz::os::ProcessOptions::Output::Pipe;
        options.inputNull = true;
        auto child = kvz::os::ChildProcess::start(options);
        const std::string hex = child.readAll();
        child.wait();
        std::vector<unsigned char> bytes;
        for (size_t i = 0; i + 1 < hex.size() && std::isxdigit(static_cast<unsigned char>(hex[i])); i += 2)
            bytes.push_back(static_cast<unsigned char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
        return bytes;
    }

  private:
    KestelProcess kestel_;
    bool passwordSet_ = false;
    std::string passwordOutput_;
};

}  // namespace kvztest
