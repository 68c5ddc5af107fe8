// A shared library loaded at run time rather than linked, for code that needs it on a few
// paths only (video headers, text recognition, downloads) or must keep its symbols private:
// a process that never takes those paths does not pay for loading it and its dependencies at
// start. The library is loaded privately (RTLD_LOCAL) and never unloaded, so symbols bound
// from it stay valid for the life of the process. Any thread may bind.
//
// Each library's symbols are listed once, and the table of pointers to them is made from the
// list (VANTOREL_LIBRARY_TABLE); VANTOREL_LIBRARY_ON_FIRST_USE adds the accessor that loads
// the library with its first call.
#pragma once

#include <string>
#include <string_view>

#include "core/result.h"

namespace vantorel {

class SharedLibrary {
  public:
    // Loads `soname` (with its dependencies), binding every symbol now.
    static Result<SharedLibrary> open(const char* soname);

    // Binds `out` to the function or object `name`, searched in the library and its
    // dependencies. A missing symbol leaves `out` null and is reported by check().
    template <typename T>
    void bind(const char* name, T& out) {
        out = reinterpret_cast<T>(symbol(name));
    }

    // An error naming the library and the first symbol that bind() did not find.
    Status check() const;

    // Opens `soname` and fills a Table through `bind_all(SharedLibrary&, Table&)`, which binds
    // each member. The error names the library, or the library and the first symbol it lacks.
    template <typename Table, typename BindAll>
    static Result<Table> bind_table(const char* soname, BindAll&& bind_all) {
        VANTOREL_ASSIGN_OR_RETURN(SharedLibrary lib, open(soname));
        Table table{};
        bind_all(lib, table);
        VANTOREL_TRY(lib.check());
        return table;
    }

  private:
    SharedLibrary(void* handle, std::string soname) : handle_(handle), soname_(std::move(soname)) {}
    void* symbol(const char* name);

    void* handle_;
    std::string soname_;
    std::string missing_;
};

// The table, or null after `report(error)` when the library cannot be used: for a feature
// that carries on without it. Called from a function-local static, so the report is made once.
template <typename Table, typename Report>
const Table* table_or_null(const Result<Table>& loaded, Report&& report) {
    if (loaded.ok()) return &loaded.value();
    report(loaded.error());
    return nullptr;
}

// The table's address, or the error with `what` put in front ("cannot use ICU: ...").
template <typename Table>
Result<const Table*> table_address(const Result<Table>& loaded, std::string_view what) {
    if (loaded.ok()) return &loaded.value();
    return loaded.error().context(what);
}

}  // namespace vantorel

// A symbol's name as the library exports it: the list entry after macro expansion, so that a
// header which renames its functions by version (ICU's u_charType is u_charType_72) binds the
// name it declared.
#define VANTOREL_SYMBOL_NAME(name) VANTOREL_SYMBOL_NAME_TEXT_(name)
#define VANTOREL_SYMBOL_NAME_TEXT_(name) #name

// In a bind_all of SharedLibrary::bind_table, given `lib` and `table`: binds the member `name`
// to the symbol of that name.
#define VANTOREL_BIND_SYMBOL(name) lib.bind(VANTOREL_SYMBOL_NAME(name), table.name);

// One pointer member per symbol, named as the symbol (C++ names the function itself by its
// qualified name, which the member does not hide). A data symbol's member points at the object.
#define VANTOREL_SYMBOL_MEMBER(name) decltype(&::name) name = nullptr;

// VANTOREL_LIBRARY_TABLE(Table, LIST) declares `struct Table` from LIST, an X-macro naming
// each symbol once (`#define ZIP_SYMBOLS(X) X(zip_fdopen) X(zip_discard)`): one member per
// symbol, and `static Result<Table> load(const char* soname)`, which opens the library and
// binds them all (SharedLibrary::bind_table).
#define VANTOREL_LIBRARY_TABLE(Table, LIST)                                                       \
    struct Table {                                                                                \
        LIST(VANTOREL_SYMBOL_MEMBER)                                                              \
        static ::vantorel::Result<Table> load(const char* soname) {                               \
            return ::vantorel::SharedLibrary::bind_table<Table>(                                  \
                soname,                                                                           \
                [](::vantorel::SharedLibrary& lib, Table& table) { LIST(VANTOREL_BIND_SYMBOL) }); \
        }                                                                                         \
    }

// VANTOREL_LIBRARY_ON_FIRST_USE(Table, accessor, soname, LIST) declares the table as above and
// `const Result<Table>& accessor()`: the first call loads `soname` (an expression evaluated
// then) and binds the table; every call returns that outcome, the table or why the library
// cannot be used, for the life of the process. Any thread; concurrent first calls wait for
// the one load.
#define VANTOREL_LIBRARY_ON_FIRST_USE(Table, accessor, soname, LIST)         \
    VANTOREL_LIBRARY_TABLE(Table, LIST);                                     \
    const ::vantorel::Result<Table>& accessor() {                            \
        static const ::vantorel::Result<Table> loaded = Table::load(soname); \
        return loaded;                                                       \
    }
