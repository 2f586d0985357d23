/*
 * Opens a stream on a simulated camera and passes the buffer calls on to a StreamEngine, which the
 * stream owns and deletes. Opening needs no device connection, and both planned failures and
 * successes are recorded in the camera.
 */
#include "PvStream.h"

#include "network.h"
#include "stream_engine.h"

PvStream::PvStream(pvsim::StreamEngine* engine) : engine_(engine) {}

PvStream::~PvStream() { delete engine_; }

PvStream* PvStream::CreateAndOpen(const PvString& connection_id, PvResult* result)
{
    auto set = [&](PvResult::Code code) {
        if (result)
            *result = code;
    };
    std::shared_ptr<pvsim::SimDevice> sim = pvsim::Network::get().by_connection_id(connection_id.str());
    // A camera with the missing fault looks the same as an unknown ID, and no event is recorded
    // for it.
    if (!sim || sim->flag(&pvsim::Faults::missing)) {
        set(PvResult::NOT_FOUND);
        return nullptr;
    }
    // Each failed open uses up one planned failure: with a count of 2, two opens fail and the
    // third succeeds.
    if (sim->take(&pvsim::Faults::stream_open_failures)) {
        sim->record_event(pvsim::EventKind::StreamOpen, false);
        set(PvResult::GENERIC_ERROR);
        return nullptr;
    }
    sim->record_event(pvsim::EventKind::StreamOpen, true);
    // The same test as in PvDevice::CreateAndConnect, so stream and device handles agree on the
    // transport.
    const bool gige = sim->entry().transport == pvsim::Transport::GigE && !sim->flag(&pvsim::Faults::not_gige);
    auto* engine = new pvsim::StreamEngine(sim);
    set(PvResult::OK);
    if (gige)
        return new PvStreamGEV(engine);
    return new PvStreamU3V(engine);
}

void PvStream::Free(PvStream* stream) { delete stream; }

bool PvStream::IsOpen() const { return engine_->open(); }

PvResult PvStream::Close()
{
    // A second Close reports NOT_CONNECTED and leaves the engine alone.
    if (!engine_->open())
        return PvResult::NOT_CONNECTED;
    engine_->close();
    return PvResult::OK;
}

uint32_t PvStream::GetQueuedBufferMaximum() { return engine_->maximum(); }

PvResult PvStream::QueueBuffer(PvBuffer* buffer) { return engine_->queue(buffer); }

PvResult PvStream::RetrieveBuffer(PvBuffer** buffer, PvResult* operation_result, uint32_t timeout_ms)
{
    return engine_->retrieve(buffer, operation_result, timeout_ms);
}

PvResult PvStream::AbortQueuedBuffers()
{
    if (!engine_->open())
        return PvResult::NOT_CONNECTED;
    engine_->abort();
    return PvResult::OK;
}

uint32_t PvStream::GetQueuedBufferCount() { return engine_->held(); }

PvString PvStreamGEV::GetLocalIPAddress() { return PvString("127.0.0.1"); }

uint16_t PvStreamGEV::GetLocalPort() { return engine().local_port(); }
