// The aspservice class: its identity, its dual interface `_aspservice`, and the instance.
//
// An instance is created by the class factory of the module (module.cpp), binds itself to the
// page that creates it (the thread's object context and its five host objects) and is then called
// through `_aspservice`, early bound by slot or late bound by name or dispatch number. It belongs
// to the thread that created it (apartment model): a call from another thread is refused with
// kWrongThread. It owns one counted reference to each host object and to the object context, its
// two texts and the value in `conn`.
//
// Each slot checks the thread, then runs its operation inside `guarded`, so failures leave as a
// status with error information. The operations themselves raise AutomationError; they are defined
// beside the part of the component they belong to (get_var.cpp, is_chk_integer.cpp, writelog.cpp,
// and in src/dataxml the writers and the type descriptions).
#pragma once

#include <string_view>
#include <thread>

#include "src/automation/variant.h"
#include "src/com/class_factory.h"
#include "src/com/dispatch_object.h"
#include "src/host/host_objects.h"
#include "src/host/object_context.h"

namespace asp::dataxml {
struct WriterScratch;
struct RecordsetCalls;
}  // namespace asp::dataxml

namespace asp::component {

inline constexpr Guid kLibId = Guid::of("{D71F85AA-90B2-42F1-B2B4-D6BCE2F082DA}");
inline constexpr Guid kClsid = Guid::of("{6600FFAE-5586-4C4E-9447-E6416B5F1BBC}");
inline constexpr Guid kIid = Guid::of("{43529C54-7983-494C-A3DA-72A65CA83D5E}");
inline constexpr std::string_view kProgId = "quorl_aspservice.aspservice";
inline constexpr std::string_view kLibraryName = "quorl_aspservice";

// Dispatch numbers of `_aspservice`.
inline constexpr DispId kDispIdDataxmlVar = 0x40030006;
inline constexpr DispId kDispIdConn = 0x40030008;
inline constexpr DispId kDispIdGetVar = 0x60030001;
inline constexpr DispId kDispIdResult = 0x60030002;
inline constexpr DispId kDispIdResultpage = 0x60030003;
inline constexpr DispId kDispIdGetPropertyTypeDsc = 0x60030004;
inline constexpr DispId kDispIdIsChkInteger = 0x60030005;
inline constexpr DispId kDispIdWritelog = 0x60030006;

// The dual interface, slots in order after the seven of Dispatch. Every method parameter is a
// reference to the caller's Variant; results come back through the last out-parameter.
class _aspservice : public Dispatch {
 public:
  virtual HResult get_dataxmlVar(Text* out) noexcept = 0;                     // slot 1
  virtual HResult put_dataxmlVar(Text value) noexcept = 0;                    // slot 2, by value
  virtual HResult get_conn(Variant* out) noexcept = 0;                        // slot 3
  virtual HResult put_conn(Variant* value) noexcept = 0;                      // slot 4, let
  virtual HResult putref_conn(Variant* value) noexcept = 0;                   // slot 5, set
  virtual HResult getVar(Variant* getName, Variant* out) noexcept = 0;        // slot 6
  virtual HResult result(Variant* resultContent, Variant* out) noexcept = 0;  // slot 7
  virtual HResult resultpage(Variant* resultContent, Variant* pagesizes, Variant* currentPage,
                             Variant* out) noexcept = 0;                            // slot 8
  virtual HResult getPropertyTypeDsc(Variant* lngType, Variant* out) noexcept = 0;  // slot 9
  virtual HResult isChkInteger(Variant* para, Variant* out) noexcept = 0;           // slot 10
  virtual HResult writelog(Variant* wrstr, Variant* out) noexcept = 0;              // slot 11

 protected:
  ~_aspservice() = default;
};

// What keeps the module loaded: live instances and factory locks.
ModuleCounter& moduleCounter() noexcept;

class aspservice final : public DispatchObject<aspservice, _aspservice> {
 public:
  static const TypeInfo& typeInfo();

  // The class factory's creation: a new instance bound to the calling thread's page (the creation
  // sequence), handed out as `iid`.
  static HResult create(const Guid& iid, void** out) noexcept;

  HResult get_dataxmlVar(Text* out) noexcept override;
  HResult put_dataxmlVar(Text value) noexcept override;
  HResult get_conn(Variant* out) noexcept override;
  HResult put_conn(Variant* value) noexcept override;
  HResult putref_conn(Variant* value) noexcept override;
  HResult getVar(Variant* getName, Variant* out) noexcept override;
  HResult result(Variant* resultContent, Variant* out) noexcept override;
  HResult resultpage(Variant* resultContent, Variant* pagesizes, Variant* currentPage,
                     Variant* out) noexcept override;
  HResult getPropertyTypeDsc(Variant* lngType, Variant* out) noexcept override;
  HResult isChkInteger(Variant* para, Variant* out) noexcept override;
  HResult writelog(Variant* wrstr, Variant* out) noexcept override;

 private:
  aspservice();
  ~aspservice() override;
  friend class DispatchObject<aspservice, _aspservice>;

  // Steps 1 to 8 of creation; raises when binding to the page fails.
  void bind();
  // Runs `operation` for a slot: refuses a call from another thread, then `guarded`.
  template <class Operation>
  HResult slot(Operation&& operation) noexcept;

  // The operations behind slots 6 to 11. Each raises AutomationError on failure.
  Variant getVarImpl(Variant& getName);
  Variant resultImpl(Variant& resultContent);
  Variant resultpageImpl(Variant& resultContent, Variant& pagesizes, Variant& currentPage);
  Variant getPropertyTypeDscImpl(Variant& lngType);
  Variant isChkIntegerImpl(Variant& para) noexcept;
  Variant writelogImpl(Variant& wrstr);

  // The writers' shared pieces (src/dataxml/record_writer.cpp). A writer hands writeRecordItem the
  // thread's scratch and calls, which it looks up once for all its records.
  void writeEnvelopeOpen(Variant& resultContent);
  void writeRecordItem(Variant& resultContent, const Variant& fieldCount,
                       dataxml::WriterScratch& scratch, dataxml::RecordsetCalls& calls);
  void writeEnvelopeClose();

  // The instance's own interface, through which the writers call getVar, getPropertyTypeDsc and
  // isChkInteger as a page would.
  _aspservice& own() noexcept { return *this; }
  // The host objects; raise when the object context gave none for that item.
  host::IServer& server() const;
  host::IRequest& request() const;
  // Inline: a record writes through it 3N + 2 times.
  host::IResponse& response() const {
    if (!Response) [[unlikely]]
      missingHostObject("Response");
    return *Response;
  }
  [[noreturn]] static void missingHostObject(const char* name);

  // Instance fields, in declared order.
  Text dataxmlVar;
  Variant conn;
  ComPtr<mts::ObjectContext> objContext;
  ComPtr<host::IServer> Server;
  ComPtr<host::IRequest> Request;
  ComPtr<host::ISessionObject> Session;
  ComPtr<host::IResponse> Response;
  ComPtr<host::IApplicationObject> Application;
  Text cdataTypeList;

  std::thread::id owner_;
};

}  // namespace asp::component
