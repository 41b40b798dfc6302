// The Ruida requests: "open" of backend "ruida" (over UDP or a serial port),
// the job runner that "ruida_send_job" starts, pause, resume and stop, raw
// commands and the position poll.
#include "vantorel_bridge/core/errors.hpp"
#include "vantorel_bridge/core/json/readings.hpp"
#include "vantorel_bridge/core/json/writer.hpp"
#include "vantorel_bridge/core/log.hpp"
#include "vantorel_bridge/ruida/commands.hpp"
#include "vantorel_bridge/ruida/serial.hpp"
#include "vantorel_bridge/ruida/udp.hpp"
#include "vantorel_bridge/server/dispatch.hpp"
#include "vantorel_bridge/server/session.hpp"

namespace vb::server {
namespace {

// Ends the running job as cleanup does and releases the link in the slot, so
// that a new link can take the controller's port. The job's last message
// comes before the new link's "opened".
awaitable<void> retire_link(Session& session) {
  Task runner = session.ruida_job.job_task;
  bool running = session.ruida_job.running();
  session.ruida_job.end();
  session.ruida->close();
  if (running) co_await runner.wait();
}

awaitable<void> open_ruida(Session& session, Object msg) {
  auto port_value = msg.member("port");
  refuse_overlong_name(port_value, make_error_code(boost::system::errc::filename_too_long));
  auto port = device_path(nonempty_text_reading(port_value), "port");
  std::shared_ptr<RuidaLink> link;
  if (!port.empty()) {
    link = std::make_shared<RuidaSerial>(std::move(port));
  } else {
    auto host = msg.member("host");
    refuse_overlong_name(host, asio::error::host_not_found);
    link = std::make_shared<RuidaUdp>(text_reading(host));
  }
  if (session.ruida) co_await retire_link(session);
  session.ruida = link;
  co_await link->open();
  auto reply = outgoing("opened").str();
  co_await session.send(std::move(reply));
}

// Streams one job on the link the slot holds when it starts, and ends with
// exactly one of "ruida_job_done", "closed" "job aborted", "job failed: ...".
awaitable<void> run_job(std::shared_ptr<Session> session, Buffer job) {
  std::exception_ptr failure;
  const std::size_t total = job.span().size();
  std::size_t sent = 0;
  // Its own reference: a link replaced or closed meanwhile stays valid.
  auto link = session->ruida;
  try {
    if (!link) throw Error("ruida not open");
    // The job never waits for the browser: while the browser lags, only the
    // newest progress waits to be sent.
    RuidaLink::ProgressCallback progress = [session, &sent](std::size_t now_sent, std::size_t total) {
      sent = now_sent;
      session->post_latest(outgoing("ruida_progress")
                               .integer("sent", static_cast<std::int64_t>(now_sent))
                               .integer("total", static_cast<std::int64_t>(total))
                               .str());
    };
    log::RUIDA.info("Ruida job started: {} bytes", total);
    // The pause outlived the job it was for; status polls go on meanwhile,
    // so nothing else would tell why nothing is sent.
    if (link->feed_paused) log::RUIDA.info("Ruida job held: the link was paused before it; ruida_resume releases it");
    RuidaLink::AbortPredicate should_abort = [s = session.get()] { return s->ruida_job.ruida_abort; };
    co_await link->send_job(job.span(), std::move(progress), std::move(should_abort));
  } catch (...) {
    failure = std::current_exception();
  }
  // The final message goes out whatever cancellation comes now or came before,
  // queued behind the progress: a browser sees the count complete before
  // "ruida_job_done".
  (co_await asio::this_coro::cancellation_state).clear();
  co_await asio::this_coro::throw_if_cancelled(false);
  std::string final_message;
  if (!failure) {
    final_message = outgoing("ruida_job_done").str();
    log::RUIDA.info("Ruida job done: {} bytes sent", total);
  } else if (is_cancellation(failure)) {
    final_message = outgoing("closed").text("reason", "job aborted").str();
    log::RUIDA.info("Ruida job aborted: {} of {} bytes sent", sent, total);
  } else {
    final_message = outgoing("error").text("message", "job failed: " + failure_text(failure)).str();
    const auto device = link ? link->device_name() : std::string();
    log::write(log::Level::error, log::RUIDA.name(), fmt::format("Ruida job failed: {} of {} bytes sent", sent, total),
               failure, {device, {}});
  }
  co_await session->send(std::move(final_message));
}

// A second job while one still streams is refused: the two would otherwise
// contend for the link chunk by chunk, and a stop meant for the first would
// be undone by the second's start.
awaitable<void> send_job(Session& session, Object msg) {
  if (!session.ruida) throw Error("ruida not open");
  // Decoded into the message's own buffer, which becomes the job's.
  auto job = base64_reading_in_place(msg.member("b64"));
  auto& ruida_job = session.ruida_job;
  if (ruida_job.running()) throw Error("ruida job already running");
  ruida_job.ruida_abort = false;
  ruida_job.job_task = spawn(session.executor(), run_job(session.shared_from_this(), std::move(job)));
  co_return;
}

// Pause, resume and stop are the controller's process commands, one exchange
// each between two chunks, sent again when their answer does not come. The
// flags are set before and cleared after them, so that no chunk can go out
// past a pause, nor before a resume has gone.
awaitable<void> pause(Session& session, Object) {
  auto link = session.ruida;
  if (!link) co_return;
  link->feed_paused = true;
  co_await link->send_process_command(ruida::PROCESS_PAUSE);
}

awaitable<void> resume(Session& session, Object) {
  auto link = session.ruida;
  if (!link) co_return;
  co_await link->send_process_command(ruida::PROCESS_RESUME);
  link->feed_paused = false;
}

awaitable<void> stop(Session& session, Object) {
  auto link = session.ruida;
  if (!link) co_return;
  session.ruida_job.ruida_abort = true;
  link->feed_paused = false;
  co_await link->send_process_command(ruida::PROCESS_STOP);
}

awaitable<void> command(Session& session, Object msg) {
  auto link = session.ruida;
  if (!link) throw Error("ruida not open");
  auto bytes = base64_reading(msg.member("b64"));
  co_await link->send_command(bytes);
}

awaitable<void> status(Session& session, Object) {
  auto link = session.ruida;
  if (!link) co_return;
  auto position = co_await link->read_position();
  if (!position) co_return;
  auto reply = outgoing("ruida_status").number("x", position->x).number("y", position->y).str();
  co_await session.send(std::move(reply));
}

constexpr Route RUIDA_ROUTES[] = {
    {"open:ruida", open_ruida}, {"ruida_send_job", send_job}, {"ruida_pause", pause},   {"ruida_resume", resume},
    {"ruida_stop", stop},       {"ruida_command", command},   {"ruida_status", status},
};

}  // namespace

std::span<const Route> ruida_routes() { return RUIDA_ROUTES; }

}  // namespace vb::server
