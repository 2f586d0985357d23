#include "frame_pairing.h"

#include <algorithm>

namespace {

constexpr int S = 0;
constexpr int R = 1;

PairDecision decide(PairDecision::Kind kind, int64_t place, bool spectral, bool rgb,
                    ZeroCause cause = ZeroCause::both_lost)
{
    PairDecision d;
    d.kind = kind;
    d.place = place;
    d.take_spectral = spectral;
    d.take_rgb = rgb;
    d.cause = cause;
    return d;
}

}  // namespace

void FramePairing::begin_run()
{
    next_ = 0;
    offset_[S] = offset_[R] = 0;
    realigned_at_[S] = realigned_at_[R] = -1;
}

int64_t FramePairing::places_beyond(int64_t place, const CameraQueue& spectral, const CameraQueue& rgb) const
{
    // Places both cameras have delivered: the belt has surely moved on by
    // them, whatever one camera alone may have sent ahead.
    if (spectral.newest < 0 || rgb.newest < 0)
        return 0;
    const int64_t newest = std::min(belt_place(S, spectral.newest), belt_place(R, rgb.newest));
    return std::max<int64_t>(newest - place, 0);
}

PairDecision FramePairing::next(const CameraQueue& spectral, const CameraQueue& rgb)
{
    const CameraQueue* queue[2] = {&spectral, &rgb};
    std::optional<int64_t> at[2];
    std::optional<FrameCamera> realigned;
    int64_t shift = 0;
    for (int c : {S, R}) {
        if (!queue[c]->head)
            continue;
        int64_t place = belt_place(c, queue[c]->head->place);
        if (queue[c]->head->renumbered && realigned_at_[c] != queue[c]->head->place) {
            realigned_at_[c] = queue[c]->head->place;
            const CameraQueue& other = *queue[1 - c];
            const int64_t now = other.newest >= 0 ? std::max(belt_place(1 - c, other.newest), next_) : next_;
            shift = now - place;
            offset_[c] += shift;
            realigned = c == S ? FrameCamera::spectral : FrameCamera::rgb;
            place = now;
        }
        at[c] = place;
    }
    PairDecision d = [&] {
        // Behind the place decided: its partner had its map already.
        if (at[S] && *at[S] < next_) {
            PairDecision late = decide(PairDecision::drop, *at[S], true, false);
            late.late = true;
            return late;
        }
        if (at[R] && *at[R] < next_) {
            PairDecision late = decide(PairDecision::drop, *at[R], false, true);
            late.late = true;
            return late;
        }
        if (!at[S] && !at[R])
            return decide(PairDecision::wait, next_, false, false);
        // The run is over for one camera: the other's frames pair with nothing.
        if (!at[S] && spectral.ended)
            return decide(PairDecision::drop, *at[R], false, true);
        if (!at[R] && rgb.ended)
            return decide(PairDecision::drop, *at[S], true, false);

        const bool s_here = at[S] && *at[S] == next_;
        const bool r_here = at[R] && *at[R] == next_;
        const bool s_data = s_here && spectral.head->has_data;
        const bool r_data = r_here && rgb.head->has_data;
        const bool s_lost = s_here && spectral.head->lost;
        const bool r_lost = r_here && rgb.head->lost;
        const ZeroCause without_data = s_lost && r_lost ? ZeroCause::both_lost
                                       : s_lost         ? ZeroCause::spectral_lost
                                       : r_lost         ? ZeroCause::rgb_lost
                                                        : ZeroCause::no_data;
        if (s_here && r_here)
            return s_data && r_data ? decide(PairDecision::pair, next_, true, true)
                                    : decide(PairDecision::zero_map, next_, true, true, without_data);
        // One frame here: its partner is late, or lost. A frame without data
        // waits for it all the same, so the two go together. Its partner's
        // camera is the cause even when the frame's own data went while it
        // waited: its ring gave the data up only for the partner not coming.
        if (s_here) {
            if (at[R] || belt_place(S, spectral.newest) - next_ >= partner_wait_)
                return decide(PairDecision::zero_map, next_, true, false,
                              s_lost ? ZeroCause::both_lost : ZeroCause::rgb_lost);
            return decide(PairDecision::wait, next_, false, false);
        }
        if (r_here) {
            if (at[S] || belt_place(R, rgb.newest) - next_ >= partner_wait_)
                return decide(PairDecision::zero_map, next_, false, true,
                              r_lost ? ZeroCause::both_lost : ZeroCause::spectral_lost);
            return decide(PairDecision::wait, next_, false, false);
        }
        // Every head is past this place: lost by whoever has a later frame.
        if (at[S] && at[R])
            return decide(PairDecision::zero_map, next_, false, false, ZeroCause::both_lost);
        // One camera is past it, the other has sent nothing for it yet: that
        // one may be a moment behind, so it is waited for as a partner; one
        // that sent nothing meanwhile lost the place as well.
        const int ahead = at[S] ? S : R;
        if (belt_place(ahead, queue[ahead]->newest) - next_ < partner_wait_)
            return decide(PairDecision::wait, next_, false, false);
        return decide(PairDecision::zero_map, next_, false, false, ZeroCause::both_lost);
    }();
    if (d.kind == PairDecision::pair || d.kind == PairDecision::zero_map)
        ++next_;
    d.realigned = realigned;
    d.shift = shift;
    return d;
}
