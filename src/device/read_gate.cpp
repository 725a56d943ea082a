#include "device/read_gate.h"

#include <algorithm>

// The gated input: the base connection's input, read while the gate admits it and the turn's
// budget lasts. Its sources wait on the base while reads may go on, else on a wake source that fires
// at the next turn of the loop (budget spent) or when the gate opens.
typedef struct {
  GInputStream parent_instance;
  GPollableInputStream* base;
  std::shared_ptr<tarnwick::device::ReadGate>* gate;
  std::size_t turn_budget;
  std::size_t budget;  // bytes left in this turn of the loop
  GSource* waiting;    // the wake source of a read that waits for the gate
} TarnwickGatedInput;
typedef struct {
  GInputStreamClass parent_class;
} TarnwickGatedInputClass;

static void tarnwick_gated_input_pollable_init(GPollableInputStreamInterface* iface);
G_DEFINE_TYPE_WITH_CODE(TarnwickGatedInput, tarnwick_gated_input, G_TYPE_INPUT_STREAM,
                        G_IMPLEMENT_INTERFACE(G_TYPE_POLLABLE_INPUT_STREAM, tarnwick_gated_input_pollable_init))

namespace {

TarnwickGatedInput* gated(gpointer stream) { return reinterpret_cast<TarnwickGatedInput*>(stream); }

struct WakeSource {
  GSource source;
  TarnwickGatedInput* input;  // the parent source holds the stream
};

// Dispatched just before the pollable source it belongs to: a new turn of the loop begins.
gboolean wake_dispatch(GSource* source, GSourceFunc, gpointer) {
  TarnwickGatedInput* input = reinterpret_cast<WakeSource*>(source)->input;
  input->budget = input->turn_budget;
  g_source_set_ready_time(source, -1);
  return G_SOURCE_CONTINUE;
}

GSourceFuncs wake_funcs = {nullptr, nullptr, wake_dispatch, nullptr, nullptr, nullptr};

void set_waiting(TarnwickGatedInput* input, GSource* source) {
  if (input->waiting) g_source_unref(input->waiting);
  input->waiting = source ? g_source_ref(source) : nullptr;
}

}  // namespace

static void tarnwick_gated_input_init(TarnwickGatedInput*) {}

static void tarnwick_gated_input_finalize(GObject* object) {
  TarnwickGatedInput* self = gated(object);
  set_waiting(self, nullptr);
  if (self->base) g_object_unref(self->base);
  delete self->gate;
  G_OBJECT_CLASS(tarnwick_gated_input_parent_class)->finalize(object);
}

static gssize tarnwick_gated_input_read(GInputStream* stream, void* buffer, gsize count, GCancellable* cancellable,
                                        GError** error) {
  // Blocking reads (nobody makes them) go straight through.
  return g_input_stream_read(G_INPUT_STREAM(gated(stream)->base), buffer, count, cancellable, error);
}

static gboolean tarnwick_gated_input_close(GInputStream*, GCancellable*, GError**) {
  return TRUE;  // the base closes with the I/O stream
}

static void tarnwick_gated_input_class_init(TarnwickGatedInputClass* klass) {
  G_OBJECT_CLASS(klass)->finalize = tarnwick_gated_input_finalize;
  G_INPUT_STREAM_CLASS(klass)->read_fn = tarnwick_gated_input_read;
  G_INPUT_STREAM_CLASS(klass)->close_fn = tarnwick_gated_input_close;
}

static gboolean tarnwick_gated_input_can_poll(GPollableInputStream*) { return TRUE; }

static gboolean tarnwick_gated_input_is_readable(GPollableInputStream* stream) {
  TarnwickGatedInput* self = gated(stream);
  return self->budget > 0 && !(*self->gate)->shut() && g_pollable_input_stream_is_readable(self->base);
}

static GSource* tarnwick_gated_input_create_source(GPollableInputStream* stream, GCancellable* cancellable) {
  TarnwickGatedInput* self = gated(stream);
  if (self->budget > 0 && (*self->gate)->admit()) {
    GSource* base = g_pollable_input_stream_create_source(self->base, nullptr);
    GSource* source = g_pollable_source_new_full(stream, base, cancellable);
    g_source_unref(base);
    return source;
  }
  // The wake source needs no callback (g_pollable_source_new_full would give it a dummy one, which
  // only sources with a closure marshaller can take).
  GSource* source = g_pollable_source_new(G_OBJECT(stream));
  GSource* child;
  {
    child = g_source_new(&wake_funcs, sizeof(WakeSource));
    reinterpret_cast<WakeSource*>(child)->input = self;
    if (self->budget == 0 && !(*self->gate)->holding()) {
      g_source_set_ready_time(child, 0);  // the next turn
    } else {
      g_source_set_ready_time(child, -1);  // when the gate opens
      set_waiting(self, child);
    }
  }
  g_source_add_child_source(source, child);
  g_source_unref(child);
  if (cancellable) {
    GSource* cancelled = g_cancellable_source_new(cancellable);
    g_source_set_dummy_callback(cancelled);
    g_source_add_child_source(source, cancelled);
    g_source_unref(cancelled);
  }
  return source;
}

static gssize tarnwick_gated_input_read_nonblocking(GPollableInputStream* stream, void* buffer, gsize count,
                                                    GError** error) {
  TarnwickGatedInput* self = gated(stream);
  if (self->budget == 0 || !(*self->gate)->admit()) {
    g_set_error_literal(error, G_IO_ERROR, G_IO_ERROR_WOULD_BLOCK, "the read waits for its turn");
    return -1;
  }
  const gssize n = g_pollable_input_stream_read_nonblocking(self->base, buffer, std::min(count, self->budget),
                                                           nullptr, error);
  if (n > 0) self->budget -= static_cast<std::size_t>(n);
  return n;
}

static void tarnwick_gated_input_pollable_init(GPollableInputStreamInterface* iface) {
  iface->can_poll = tarnwick_gated_input_can_poll;
  iface->is_readable = tarnwick_gated_input_is_readable;
  iface->create_source = tarnwick_gated_input_create_source;
  iface->read_nonblocking = tarnwick_gated_input_read_nonblocking;
}

// The I/O stream: the gated input and base's own output.
typedef struct {
  GIOStream parent_instance;
  GIOStream* base;
  GInputStream* input;
} TarnwickGatedStream;
typedef struct {
  GIOStreamClass parent_class;
} TarnwickGatedStreamClass;

G_DEFINE_TYPE(TarnwickGatedStream, tarnwick_gated_stream, G_TYPE_IO_STREAM)

static void tarnwick_gated_stream_init(TarnwickGatedStream*) {}

static void tarnwick_gated_stream_finalize(GObject* object) {
  auto* self = reinterpret_cast<TarnwickGatedStream*>(object);
  g_object_unref(self->input);
  g_object_unref(self->base);
  G_OBJECT_CLASS(tarnwick_gated_stream_parent_class)->finalize(object);
}

static GInputStream* tarnwick_gated_stream_input(GIOStream* stream) {
  return reinterpret_cast<TarnwickGatedStream*>(stream)->input;
}

static GOutputStream* tarnwick_gated_stream_output(GIOStream* stream) {
  return g_io_stream_get_output_stream(reinterpret_cast<TarnwickGatedStream*>(stream)->base);
}

static gboolean tarnwick_gated_stream_close(GIOStream* stream, GCancellable* cancellable, GError** error) {
  return g_io_stream_close(reinterpret_cast<TarnwickGatedStream*>(stream)->base, cancellable, error);
}

static void tarnwick_gated_stream_close_async(GIOStream* stream, int priority, GCancellable* cancellable,
                                              GAsyncReadyCallback callback, gpointer data) {
  GTask* task = g_task_new(stream, cancellable, callback, data);
  g_io_stream_close_async(
      reinterpret_cast<TarnwickGatedStream*>(stream)->base, priority, cancellable,
      [](GObject* base, GAsyncResult* result, gpointer task_data) {
        GTask* closing = G_TASK(task_data);
        GError* error = nullptr;
        if (g_io_stream_close_finish(G_IO_STREAM(base), result, &error)) g_task_return_boolean(closing, TRUE);
        else g_task_return_error(closing, error);
        g_object_unref(closing);
      },
      task);
}

static gboolean tarnwick_gated_stream_close_finish(GIOStream*, GAsyncResult* result, GError** error) {
  return g_task_propagate_boolean(G_TASK(result), error);
}

static void tarnwick_gated_stream_class_init(TarnwickGatedStreamClass* klass) {
  G_OBJECT_CLASS(klass)->finalize = tarnwick_gated_stream_finalize;
  GIOStreamClass* io = G_IO_STREAM_CLASS(klass);
  io->get_input_stream = tarnwick_gated_stream_input;
  io->get_output_stream = tarnwick_gated_stream_output;
  io->close_fn = tarnwick_gated_stream_close;
  io->close_async = tarnwick_gated_stream_close_async;
  io->close_finish = tarnwick_gated_stream_close_finish;
}

namespace tarnwick::device {

ReadGate::ReadGate(std::size_t max_events, std::size_t max_bytes, GMainContext* context)
    : max_events_(max_events), max_bytes_(max_bytes), context_(g_main_context_ref(context)) {
  g_weak_ref_init(&stream_, nullptr);
}

ReadGate::~ReadGate() {
  g_weak_ref_clear(&stream_);
  g_main_context_unref(context_);
}

EventReceipt ReadGate::hand_on(std::size_t bytes) {
  ++events_;
  bytes_ += bytes;
  return EventReceipt([weak = weak_from_this(), bytes] {
    if (auto self = weak.lock()) self->taken(bytes);
  });
}

bool ReadGate::shut() const { return events_.load() >= max_events_ || bytes_.load() >= max_bytes_; }

bool ReadGate::admit() {
  // Marked before the look, so that a receipt taken in between finds the mark and wakes the stream.
  holding_.store(true);
  if (shut()) return false;
  holding_.store(false);
  return true;
}

void ReadGate::set_stream(GObject* input) { g_weak_ref_set(&stream_, input); }

void ReadGate::taken(std::size_t bytes) {
  --events_;
  bytes_ -= bytes;
  // Opened far enough that the wake is worth a turn of the reading thread.
  if (events_.load() > max_events_ / 2 || bytes_.load() > max_bytes_ / 2) return;
  if (!holding_.exchange(false)) return;
  // Queued on the reading thread's context (never run here, whoever owns the context now).
  auto* self = new std::weak_ptr<ReadGate>(weak_from_this());
  GSource* idle = g_idle_source_new();
  g_source_set_priority(idle, G_PRIORITY_DEFAULT);
  g_source_set_callback(
      idle,
      [](gpointer data) {
        if (auto gate = static_cast<std::weak_ptr<ReadGate>*>(data)->lock()) gate->wake();
        return gboolean(G_SOURCE_REMOVE);
      },
      self, [](gpointer data) { delete static_cast<std::weak_ptr<ReadGate>*>(data); });
  g_source_attach(idle, context_);
  g_source_unref(idle);
}

void ReadGate::wake() {
  auto* input = static_cast<GObject*>(g_weak_ref_get(&stream_));
  if (!input) return;
  TarnwickGatedInput* self = gated(input);
  if (self->waiting && !g_source_is_destroyed(self->waiting)) g_source_set_ready_time(self->waiting, 0);
  set_waiting(self, nullptr);
  g_object_unref(input);
}

GIOStream* gated_io_stream_new(GIOStream* base, std::shared_ptr<ReadGate> gate, std::size_t turn_budget) {
  auto* input = gated(g_object_new(tarnwick_gated_input_get_type(), nullptr));
  input->base = G_POLLABLE_INPUT_STREAM(g_object_ref(g_io_stream_get_input_stream(base)));
  gate->set_stream(G_OBJECT(input));
  input->gate = new std::shared_ptr<ReadGate>(std::move(gate));
  input->turn_budget = turn_budget;
  input->budget = turn_budget;
  auto* stream = reinterpret_cast<TarnwickGatedStream*>(g_object_new(tarnwick_gated_stream_get_type(), nullptr));
  stream->base = G_IO_STREAM(g_object_ref(base));
  stream->input = G_INPUT_STREAM(input);
  return G_IO_STREAM(stream);
}

}  // namespace tarnwick::device
