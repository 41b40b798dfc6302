// Galvo requests: open the board, read its identity, frame with the pointer.
#include "vantorel_bridge/core/errors.hpp"
#include "vantorel_bridge/core/json/readings.hpp"
#include "vantorel_bridge/core/json/writer.hpp"
#include "vantorel_bridge/jcz/controller.hpp"
#include "vantorel_bridge/server/dispatch.hpp"
#include "vantorel_bridge/server/session.hpp"

namespace vb::server {

namespace {

constexpr double DEFAULT_FIELD_MM = 110.0;
constexpr double DEFAULT_BOUND = 0.0;

std::shared_ptr<JczController> controller(Session& session) {
  if (!session.jcz) throw Error("jcz not open");
  return session.jcz;
}

awaitable<void> open_jcz(Session& session, Object) {
  // An earlier controller lets go of the board (and its pointer) first, so
  // that the new one can claim it.
  if (auto old = session.jcz) co_await old->close();
  auto ctl = std::make_shared<JczController>();
  session.jcz = ctl;
  co_await ctl->open();
  co_await session.send(outgoing("opened").str());
}

awaitable<void> jcz_ping(Session& session, Object) {
  auto ctl = controller(session);
  auto id = co_await ctl->ping();
  co_await session.send(outgoing("jcz_pong").integer("serial", id.serial).integer("version", id.version).str());
}

awaitable<void> jcz_frame(Session& session, Object msg) {
  auto ctl = controller(session);
  // "field_mm" is read before "bounds" is looked into: a "bounds" that is
  // not an object fails only once its keys are read.
  double field_mm = number_reading(msg.member("field_mm"), DEFAULT_FIELD_MM);
  auto bounds_obj = object_or_empty_reading(msg.member("bounds"));
  jcz::Bounds bounds;
  bounds.min_x = number_reading(member(bounds_obj, "minX"), DEFAULT_BOUND);
  bounds.min_y = number_reading(member(bounds_obj, "minY"), DEFAULT_BOUND);
  bounds.max_x = number_reading(member(bounds_obj, "maxX"), DEFAULT_BOUND);
  bounds.max_y = number_reading(member(bounds_obj, "maxY"), DEFAULT_BOUND);
  co_await ctl->start_frame(bounds, field_mm);
}

awaitable<void> jcz_frame_stop(Session& session, Object) {
  if (auto ctl = session.jcz) co_await ctl->stop_frame();
}

constexpr Route JCZ_ROUTES[] = {
    {"open:jcz", open_jcz},
    {"jcz_ping", jcz_ping},
    {"jcz_frame", jcz_frame},
    {"jcz_frame_stop", jcz_frame_stop},
};

}  // namespace

std::span<const Route> jcz_routes() { return JCZ_ROUTES; }

}  // namespace vb::server
