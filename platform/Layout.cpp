/*
 * Resizes a control one axis at a time: AnchoredRect splits the rectangle into two spans, Follow
 * moves or stretches each by its anchors, and the results form the new rectangle.
 */
#include "platform/Layout.h"

#include <algorithm>
#include <cmath>

namespace platform {

namespace {

struct Span {
    int low, high; // one past the last pixel, so sizes stay exact
};

Span Follow(Span span, int designExtent, int extent, bool lowAnchor, bool highAnchor)
{
    const int growth = extent - designExtent;
    if (highAnchor) {
        span.high += growth;
        if (!lowAnchor)
            span.low += growth;
    } else if (!lowAnchor && designExtent > 0) {
        // Twice the centre, so an odd size loses nothing before rounding.
        const int size = span.high - span.low;
        // Span 10 to 21 in a design extent of 100, now 200: centre2 is 62, so low is lround(25.5)
        // = 26 and high 37.
        const double centre2 = static_cast<double>(span.low + span.high) * extent / designExtent;
        span.low = static_cast<int>(std::lround((centre2 - size) / 2));
        span.high = span.low + size;
    }
    return span;
}

} // namespace

Rect AnchoredRect(const Rect& design, unsigned anchors, Size designClient, Size client)
{
    const Span x = Follow({design.left, design.left + design.width}, designClient.width,
                          client.width, anchors & akLeft, anchors & akRight);
    const Span y = Follow({design.top, design.top + design.height}, designClient.height,
                          client.height, anchors & akTop, anchors & akBottom);
    // A stretched span can shrink until high passes low; its size then stops at 0.
    return Rect{x.low, y.low, std::max(0, x.high - x.low), std::max(0, y.high - y.low)};
}

} // namespace platform
