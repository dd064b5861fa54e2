/*
 * Value types for sizes, points and rectangles; a rectangle whose width or height is not positive
 * counts as empty, and the operations return new values.
 */
#pragma once
// Plain floating-point geometry shared by displays, capture and encoding.
#include <algorithm>

namespace nimbrel::hostkit {

struct Size {
    double width = 0;
    double height = 0;
    bool operator==(const Size&) const = default;
};

struct Point {
    double x = 0;
    double y = 0;
    bool operator==(const Point&) const = default;
};

struct Rect {
    double x = 0;
    double y = 0;
    double width = 0;
    double height = 0;
    bool operator==(const Rect&) const = default;

    // The negated comparisons make a NaN side count as empty too.
    bool isEmpty() const { return !(width > 0) || !(height > 0); }
    Rect intersection(const Rect& o) const {
        const double x0 = std::max(x, o.x), y0 = std::max(y, o.y);
        const double x1 = std::min(x + width, o.x + o.width);
        const double y1 = std::min(y + height, o.y + o.height);
        // Rectangles that only touch, such as x 0 to 10 and 10 to 20, give an empty result.
        if (x1 <= x0 || y1 <= y0) return {};
        return {x0, y0, x1 - x0, y1 - y0};
    }
    Rect united(const Rect& o) const {
        // Without these checks, a default rectangle would stretch the union to the origin.
        if (isEmpty()) return o;
        if (o.isEmpty()) return *this;
        const double x0 = std::min(x, o.x), y0 = std::min(y, o.y);
        const double x1 = std::max(x + width, o.x + o.width);
        const double y1 = std::max(y + height, o.y + o.height);
        return {x0, y0, x1 - x0, y1 - y0};
    }
    double area() const { return isEmpty() ? 0 : width * height; }
};

}  // namespace nimbrel::hostkit
