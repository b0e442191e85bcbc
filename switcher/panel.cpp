/*
 * Draws one frame of the panel into the canvas and records where it can be clicked. render
 * repaints everything from the current state: the chosen tab's scrolled content, the fades and
 * scroll bar over it, then the header and the toast. While drawing, the controls register their
 * rectangles through addHot; at the end render looks the pointer up in that list and stores the
 * result in hover, which the next frame uses for its highlights. Text positions and button widths
 * come from font metrics, so loadFonts has to run before the first render.
 */
#include "switcher/panel.h"

#include <algorithm>
#include <cmath>
#include <cstring>

using namespace panel;

namespace {

// Given to draw as the right limit for text that needs no cutting; it lies far beyond the canvas.
constexpr float kNoLimit = 1e9f;
constexpr float kBaselineDrop = 0.36f;  // a centred label's baseline lies this x size below
constexpr float kWidthF = float(Canvas::kWidth), kHeightF = float(Canvas::kHeight);

// Content fades and the header shadow.
constexpr int32_t kFadeTop = 772;
constexpr float kFadeRows = 28, kFadeStrength = 0.9f;
constexpr int32_t kShadowRows = 22;
constexpr float kShadowAlpha = 0.35f;

// Scroll bar.
constexpr float kTrackTop = 122, kTrackBottom = 790, kTrackRight = 1270, kTrackSpan = 668;
// The first is the least thumb length in normal scrolling; scrolling past an end may squeeze the
// thumb further, down to the second.
constexpr float kThumbMin = 56, kThumbBandMin = 24;

// Cards.
constexpr int kColumns = 3;
constexpr float kCardW = 384, kCardH = 300, kPictureH = 216;
// The steps are the card size plus a gap of 24. Three columns end at 40 + 2 * 408 + 384 = 1240,
// the same right edge as the button in the header.
constexpr float kCardLeft = 40, kCardStepX = 408, kCardTop = 120, kCardStepY = 324;
constexpr int32_t kPicW = 384, kPicH = 216;
// 384 / 216, the shape that pictures are cropped to.
constexpr float kRatio = 1.7777778f;
constexpr uint32_t kCard = 0x1b1c1f, kPlaceholder = 0x0c0d0e, kHoverRing = 0x5c5e63;
constexpr uint32_t kButton = 0x26282c, kButtonHover = 0x34363b, kDeleteHover = 0xe46a66;
constexpr uint32_t kWhite = 0xffffff;
constexpr uint32_t kHeldScale = 217;  // of 256, while the card is pressed
// Nearly the same factor as 217 / 256, used for the partly covered edge pixels so that they darken
// like the rest.
constexpr float kHeldBlendScale = 0.85f;

// The font files: each path first as the usual install has it, then as Debian does.
std::vector<std::string> withTwins(std::initializer_list<const char*> paths) {
    // The twin follows its original directly, so both places are listed for one face before the
    // next fallback. For example, /usr/share/fonts/TTF/DejaVuSans.ttf is followed by
    // /usr/share/fonts/truetype/dejavu/DejaVuSans.ttf.
    std::vector<std::string> out;
    for (const char* p : paths) {
        const std::string s = p;
        out.push_back(s);
        const std::string noto = "/usr/share/fonts/noto/", ttf = "/usr/share/fonts/TTF/";
        // rfind with position 0 can match only at the start, so this is a prefix test.
        if (s.rfind(noto, 0) == 0)
            out.push_back("/usr/share/fonts/truetype/noto/" + s.substr(noto.size()));
        else if (s.rfind(ttf, 0) == 0)
            out.push_back("/usr/share/fonts/truetype/dejavu/" + s.substr(ttf.size()));
    }
    return out;
}

constexpr const char* kNotoBold = "/usr/share/fonts/noto/NotoSans-Bold.ttf";
constexpr const char* kNotoSemi = "/usr/share/fonts/noto/NotoSans-SemiBold.ttf";
constexpr const char* kNotoMedium = "/usr/share/fonts/noto/NotoSans-Medium.ttf";
constexpr const char* kNotoRegular = "/usr/share/fonts/noto/NotoSans-Regular.ttf";
constexpr const char* kDejaVuBold = "/usr/share/fonts/TTF/DejaVuSans-Bold.ttf";
constexpr const char* kDejaVu = "/usr/share/fonts/TTF/DejaVuSans.ttf";

// Nothing is masked, so each argument must be at most 255 or it spills into the neighbouring
// colour.
uint32_t rgb(uint32_t r, uint32_t g, uint32_t b) { return r << 16 | g << 8 | b; }

// Copies n RGBA pixels with each colour byte times scale / 256 and A = 255.
void copyScaled(uint8_t* __restrict to, const uint8_t* __restrict from, int32_t n, uint32_t scale) {
    // The masks assume a little-endian load, with red in the lowest byte and alpha in the highest.
    // The two ranges must not overlap, as __restrict promises the compiler.
    constexpr uint32_t kOpaque = 0xff000000u, kRedBlue = 0x00ff00ffu;
    for (int32_t i = 0; i < n; ++i) {
        uint32_t w;
        std::memcpy(&w, from + size_t(i) * 4, 4);
        // A scale of 256 means unchanged and skips the arithmetic. With 217, a byte of 200 becomes
        // 200 * 217 >> 8 = 169.
        if (scale != 256) {
            // Red and blue in 16-bit lanes (255 * 256 fits), green alone.
            const uint32_t rb = (((w & kRedBlue) * scale) >> 8) & kRedBlue;
            const uint32_t g = ((((w >> 8) & 255) * scale) >> 8) & 255;
            w = rb | g << 8;
        }
        w |= kOpaque;
        std::memcpy(to + size_t(i) * 4, &w, 4);
    }
}

}  // namespace

void Panel::loadFonts() {
    // Each list starts with the wanted weight, goes on to near ones and ends with DejaVuSans. The
    // size passed to load must match the one in the index name, since the layout code picks fonts
    // by that name.
    const auto big = withTwins({kNotoBold, kDejaVuBold, kDejaVu});
    const auto bold = withTwins({kNotoBold, kNotoSemi, kDejaVuBold, kDejaVu});
    const auto semi = withTwins({kNotoSemi, kNotoMedium, kNotoBold, kDejaVu});
    const auto regular = withTwins({kNotoRegular, kDejaVu});
    fonts[kFont44].load(big, 44);
    fonts[kFont30].load(bold, 30);
    fonts[kFont26].load(semi, 26);
    fonts[kFont22].load(semi, 22);
    fonts[kFont20].load(regular, 20);
    fonts[kFont17].load(bold, 17);
    fonts[kFont96].load(big, 96);
}

// Turns the centre line `y` into the top position that draw takes. With size 30 and an ascent of
// 32, a centre of 55 gives 55 - 32 + 10.8 = 33.8, which puts the baseline at 65.8.
float Panel::centred(int f, float y) const {
    return y - float(fonts[size_t(f)].ascent) + kBaselineDrop * fonts[size_t(f)].size;
}

// With `cut`, the area is trimmed to the part below the header, so a card scrolled underneath
// cannot take a click meant for a tab. An area with nothing left is dropped. Order matters: render
// takes the first match in the list.
void Panel::addHot(float x0, float y0, float x1, float y1, int32_t id, bool cut) {
    if (cut) {
        y0 = std::max(y0, kHeader);
        y1 = std::min(y1, kHeightF);
        if (!(y0 < y1)) return;
    }
    hot.push_back({x0, y0, x1, y1, id});
}

void Panel::render() {
    hot.clear();
    canvas.setClip(0, 0, Canvas::kWidth, Canvas::kHeight);
    // Full strength paints each row solid, which clears the previous frame.
    for (int32_t y = 0; y < Canvas::kHeight; ++y)
        canvas.fadeRow(y, 0, Canvas::kWidth, kBackground, 1.0f);
    // Keeps scrolled content out of the header until the clip is widened again below.
    canvas.setClip(0, int32_t(kHeader), Canvas::kWidth, Canvas::kHeight);

    // An out-of-range tab still selects a valid page and scroll entry.
    const size_t t = size_t(std::clamp(tab, 0, 2));
    Scroll& s = scroll[t];
    // The page is drawn before the fades and the scroll bar because environmentsTab updates the
    // content height that they read.
    if (t == 0)
        environmentsTab();
    else if (t == 1)
        settingsTab();
    else
        debugTab();

    // The furthest scroll position, or zero when the content fits.
    const float max = std::max(0.0f, s.content - kView);
    // The bottom fade hints at more content, so it is left out within 2 pixels of the end. Its
    // strength grows downwards: row 785 gets 13.5 / 28 * 0.9 = 0.43.
    const float k = max - s.shown > 2 ? kFadeStrength : 0.0f;
    for (int32_t y = kFadeTop; y < Canvas::kHeight; ++y)
        canvas.fadeRow(y, 0, Canvas::kWidth, kBackground,
                       ((float(y) + 0.5f - float(kFadeTop)) / kFadeRows) * k);
    const int32_t header = int32_t(kHeader);
    // This shadow runs the other way, from about 0.34 just under the header to 0.008 in its last
    // row.
    if (s.shown > 1)
        for (int32_t y = header; y < header + kShadowRows; ++y)
            canvas.fadeRow(
                y, 0, Canvas::kWidth, 0x000000,
                kShadowAlpha - kShadowAlpha * ((float(y) + 0.5f - kHeader) / float(kShadowRows)));
    if (max > 0) {
        // The thumb takes the same share of the track as the view does of the content. Content
        // twice as tall as the view gives 334, and halfway down its top is at 122 + 334 * 0.5 =
        // 289.
        float h = std::max(kThumbMin, kView * kTrackSpan / s.content);
        const float f = std::clamp(s.shown / max, 0.0f, 1.0f);
        // Past either end the thumb shrinks by half the overshoot while `f` stays clamped, so it
        // looks pressed against that end. A position of -40 takes 20 off its length.
        if (s.shown < 0) h += s.shown * 0.5f;
        if (s.shown > max) h -= (s.shown - max) * 0.5f;
        h = std::max(h, kThumbBandMin);
        const float top = kTrackTop + (kTrackSpan - h) * f;
        const double since = now - s.lastInput;
        float x = 1264, alpha = 0.25f;
        // The thumb stays wide and bright for 0.8 seconds after input, then dims over 0.4 seconds:
        // at 1.0 second alpha is 0.55 - 0.5 * 0.3 = 0.40. It arrives at exactly the resting 0.25,
        // so there is no jump.
        if (since < 0.8 || dragging) {
            x = 1262;
            alpha = 0.55f;
        } else if (since < 1.2) {
            alpha = 0.55f - (float(since - 0.8) / 0.4f) * 0.3f;
        }
        canvas.rect(x, kTrackTop, kTrackRight, kTrackBottom, 4, kWhite, 0.05f, -1);
        canvas.rect(x, top, kTrackRight, top + h, 4, kWhite, alpha, -1);
    }
    canvas.setClip(0, 0, Canvas::kWidth, Canvas::kHeight);

    static const char* const kTabs[3] = {"Environments", "Settings", "Debug"};
    Font& tf = fonts[kFont30];
    float x = 40;
    for (int32_t i = 0; i < 3; ++i) {
        const float w = tf.width(kTabs[i]);
        const uint32_t colour = i == tab ? kText : (kTabId + i == hover ? 0xc4c2bd : kFaint);
        tf.draw(canvas, x, centred(kFont30, 55), kTabs[i], colour, kNoLimit, 1);
        if (i == tab) canvas.rect(x, 78, x + w, 81, 1, kText, 1, -1);
        // Reaches 12 pixels past the label on both sides; with labels 40 apart, neighbouring areas
        // stay 16 pixels clear of each other.
        addHot(x - 12, 30, x + w + 12, 84, kTabId + i, false);
        x += w + 40;
    }
    homeControl();
    if (s.shown > 1) canvas.fadeRow(header - 1, 0, Canvas::kWidth, kLine, 1.0f);

    if (!toast.empty()) {
        // Opaque until the last quarter second, then fading: 0.1 seconds before the end gives 0.4.
        // An expired toast is drawn at zero strength.
        const float a = float(std::clamp((toastUntil - now) * 4, 0.0, 1.0));
        const float w = fonts[kFont26].width(toast);
        const float left = (kWidthF - (w + 56)) / 2;
        canvas.rect(left, 724, (kWidthF + w + 56) / 2, 776, 8, toastError ? kError : kLine,
                    a * 0.97f, -1);
        fonts[kFont26].draw(canvas, left + 28, centred(kFont26, 750), toast, kText, kNoLimit, a);
    }

    // Takes the first area that holds the pointer, so whatever lies on top must be added before
    // what is under it. Left and top edges count as inside, right and bottom ones do not. During a
    // drag nothing is hovered.
    int32_t id = -1;
    if (inside && !dragging)
        for (const Hot& e : hot)
            if (e.x0 <= pointer.x && pointer.x < e.x1 && e.y0 <= pointer.y && pointer.y < e.y1) {
                id = e.id;
                break;
            }
    // The frame just drawn used the old hover, so a change asks for another frame with the right
    // highlights.
    wantsRedraw = id != hover;
    hover = id;
}

void Panel::homeControl() {
    enum Style { kPlain, kAccent, kDisabled };
    static const struct {
        const char* label;
        const char* status;
        Style style;
    } kStates[4] = {
        {"Restart Orvel Home", "Orvel Home is running", kPlain},
        {"Start Orvel Home", "Orvel Home isn't running", kAccent},
        {"Turn Orvel Home On", "Off: it failed to start twice", kAccent},
        {"Restarting\xE2\x80\xA6", nullptr, kDisabled},
    };
    // homeStatus indexes this table, so the order of the rows is part of its meaning. Values
    // outside 0 to 3 take the nearest row.
    const auto& row = kStates[std::clamp(homeStatus, 0, 3)];
    Font& bf = fonts[kFont22];
    const float w = bf.width(row.label);
    // The right edge is fixed at 1240 and the button grows to the left with its label, 20 pixels
    // of padding on each side.
    const float left = 1240 - (w + 40);
    const bool hovered = hover == kHomeButton;
    // The colours of the disabled style; the two branches below replace them for the others.
    uint32_t colour = 0x1b1c1f, text = kFaint;
    if (row.style == kAccent) {
        colour = hovered ? 0xf0b26a : 0xe8a050;
        text = 0x1c1307;
    } else if (row.style == kPlain) {
        colour = hovered ? kButtonHover : kButton;
        text = kText;
    }
    canvas.rect(left, 33, 1240, 81, 8, colour, 1, -1);
    bf.draw(canvas, left + 20, centred(kFont22, 57), row.label, text, kNoLimit, 1);
    // Without an area the disabled button can be neither hovered nor pressed.
    if (row.style != kDisabled) addHot(left, 33, 1240, 81, kHomeButton, false);
    if (row.status) {
        Font& sf = fonts[kFont20];
        sf.draw(canvas, left - 20 - sf.width(row.status), centred(kFont20, 57), row.status, kFaint,
                kNoLimit, 1);
    }
}

void Panel::environmentsTab() {
    const size_t n = envs.size();
    // Rounds up to whole rows: 7 environments make (7 + 2) / 3 = 3 rows and a height of 3 * 324 +
    // 24 = 996. With none the height is zero, so no scroll bar appears.
    scroll[0].content = n ? kCardStepY * float((n + kColumns - 1) / kColumns) + 24 : 0;
    if (!n) {
        static const char* const kTitle = "No environments yet";
        static const char* const kHint =
            "Send one from Orvel Studio: Headset > Install on Steam Orvel.";
        Font& a = fonts[kFont30];
        Font& b = fonts[kFont20];
        a.draw(canvas, (kWidthF - a.width(kTitle)) / 2, 360.96f, kTitle, kText, kNoLimit, 1);
        b.draw(canvas, (kWidthF - b.width(kHint)) / 2, 408.96f, kHint, kMuted, kNoLimit, 1);
        return;
    }
    for (size_t i = 0; i < n; ++i) card(i);
}

// Crops the centre of the picture to the card's shape and resamples it with bilinear filtering
// into env.card. It reads the pixels unchecked, so width and height must be positive and the
// buffer must hold width * height * 4 bytes; card tests this before it calls cardPicture.
void buildCardPicture(Env& env) {
    const int32_t W = env.width, H = env.height;
    const float w = float(W), h = float(H);
    float cropW, cropH, left, top;
    // A picture that is too wide loses its sides, a tall one its top and bottom. 1000 x 1000 keeps
    // the full width and 562.5 rows, starting at 218.75.
    if (w / h > kRatio) {
        cropW = h * kRatio;
        cropH = h;
        left = (w - cropW) / 2;
        top = 0;
    } else {
        cropW = w;
        cropH = w / kRatio;
        left = 0;
        top = (h - cropH) / 2;
    }
    env.card.assign(size_t(kPicW) * kPicH * 4, 0);
    const uint8_t* p = env.pixels.data();
    auto at = [&](int32_t x, int32_t y) { return p + (size_t(y) * size_t(W) + size_t(x)) * 4; };
    for (int32_t y = 0; y < kPicH; ++y) {
        // Maps pixel centre to pixel centre, hence the two halves. For a source 432 rows high, row
        // 0 maps to 432 * 0.5 / 216 - 0.5 = 0.5, an even mix of source rows 0 and 1.
        const float sy =
            std::clamp(top + cropH * ((float(y) + 0.5f) / float(kPicH)) - 0.5f, 0.0f, h - 1);
        const int32_t y0 = int32_t(sy), y1 = std::min(y0 + 1, H - 1);
        const float fy = sy - float(y0);
        for (int32_t x = 0; x < kPicW; ++x) {
            const float sx =
                std::clamp(left + cropW * ((float(x) + 0.5f) / float(kPicW)) - 0.5f, 0.0f, w - 1);
            // The neighbour is held at the last column, so the lookups stay inside the picture.
            const int32_t x0 = int32_t(sx), x1 = std::min(x0 + 1, W - 1);
            const float fx = sx - float(x0);
            const uint8_t *p00 = at(x0, y0), *p10 = at(x1, y0), *p01 = at(x0, y1),
                          *p11 = at(x1, y1);
            uint8_t* out = &env.card[(size_t(y) * kPicW + size_t(x)) * 4];
            for (int b = 0; b < 4; ++b)
                out[b] =
                    uint8_t(int32_t(((float(p11[b]) * fx + float(p01[b]) * (1 - fx)) * fy +
                                     (1 - fy) * (float(p10[b]) * fx + float(p00[b]) * (1 - fx))) +
                                    0.5f));
        }
    }
    // cardPicture compares only these two sizes to decide whether the reduced copy exists, so code
    // that replaces env.pixels must reset them to get a new one.
    env.cardWidth = kPicW;
    env.cardHeight = kPicH;
}

void Panel::cardPicture(Env& env, float x0, float y, bool held) {
    if (env.cardWidth != kPicW || env.cardHeight != kPicH) buildCardPicture(env);
    // Pixels are copied to whole positions, while the coverage below uses the exact ones, so the
    // edges still blend smoothly as the card scrolls.
    const int32_t ox = int32_t(x0), oy = int32_t(y);
    const float mx1 = x0 + kCardW, my1 = y + kPictureH, mid = y + kPictureH / 2;
    const uint32_t scale = held ? kHeldScale : 256;
    const Canvas::Clip c = canvas.clip;
    // The range of picture columns inside the clip, counted from the picture's left edge.
    const int32_t kb = std::max(0, c.x0 - ox), ke = std::min(kPicW, c.x1 - ox);
    // Draws one pixel through the rounded outline. Only the upper half gets a radius, because the
    // bottom corners meet the card's text area and stay square. Solid pixels are copied, partly
    // covered ones are blended, and the rest are skipped.
    auto masked = [&](const uint8_t* src, int32_t k, int32_t j, float py) {
        const int32_t X = ox + k, Y = oy + j;
        const float cov =
            roundedCoverage(x0, y, mx1, my1, py < mid ? 8.0f : 0.0f, float(X) + 0.5f, py);
        if (!(cov > Canvas::kSkip)) return;
        uint8_t* d = &canvas.pixels[(size_t(Y) * Canvas::kWidth + size_t(X)) * 4];
        if (cov >= Canvas::kSolid) {
            for (int b = 0; b < 3; ++b) d[b] = uint8_t((src[b] * scale) >> 8);
            d[3] = 255;
            return;
        }
        uint32_t v[3];
        for (int b = 0; b < 3; ++b)
            v[b] = held ? uint32_t(float(src[b]) * kHeldBlendScale) : src[b];
        Canvas::blendBytes(d, rgb(v[0], v[1], v[2]), cov);
    };
    for (int32_t j = 0; j < kPicH; ++j) {
        const int32_t Y = oy + j;
        if (Y < c.y0 || Y >= c.y1) continue;
        const float py = float(Y) + 0.5f;
        const uint8_t* src = &env.card[size_t(j) * kPicW * 4];
        // Rows clear of the rounded top band and the bottom edge are covered whole between
        // their first and last columns.
        const bool band = float(Y) < y + 9 || float(Y + 1) > my1 - 1;
        if (band) {
            for (int32_t k = kb; k < ke; ++k) masked(src + size_t(k) * 4, k, j, py);
            continue;
        }
        // The middle of the row goes through the fast copy. The first and last columns may be only
        // partly covered when the card lies between pixels, so they use the mask, each only if the
        // clip leaves it visible.
        const int32_t b0 = std::max(kb, 1), b1 = std::min(ke, kPicW - 1);
        if (kb == 0 && ke > 0) masked(src, 0, j, py);
        uint8_t* d = &canvas.pixels[size_t(Y) * Canvas::kWidth * 4];
        if (b0 < b1) copyScaled(d + size_t(ox + b0) * 4, src + size_t(b0) * 4, b1 - b0, scale);
        if (ke == kPicW && kb < kPicW) masked(src + size_t(kPicW - 1) * 4, kPicW - 1, j, py);
    }
}

void Panel::spinner(float cx, float cy) {
    constexpr float kTwoPi = 6.28318530718f;
    constexpr float kRadius = 22, kHalfWidth = 2.5f, kReach = 26, kTail = 4.2f;
    // One full turn per second, counted from the start of the switch.
    const float phase = float(kTwoPi * (now - switchSince));
    const Canvas::Clip c = canvas.clip;
    const int32_t r0 = int32_t(cy - kReach), r1 = int32_t(cy + kReach);
    const int32_t c0 = int32_t(cx - kReach), c1 = int32_t(cx + kReach);
    for (int32_t row = r0; row <= r1; ++row) {
        if (row < c.y0 || row >= c.y1) continue;
        for (int32_t col = c0; col <= c1; ++col) {
            if (col < c.x0 || col >= c.x1) continue;
            const float dx = float(col) + 0.5f - cx, dy = float(row) + 0.5f - cy;
            // Coverage of a ring of radius 22 with soft edges: full up to 1.5 pixels from the
            // circle and zero from 2.5. A distance of 24 from the centre gives 2.5 - 2 = 0.5.
            const float cov = std::clamp(
                kHalfWidth - std::fabs(std::sqrt(dx * dx + dy * dy) - kRadius), 0.0f, 1.0f);
            if (!(cov > 0)) continue;
            // The angle by which this pixel trails the bright head. fmod keeps the sign, so
            // negative results are moved into the range from 0 to a full turn.
            float a = std::fmod(phase - std::atan2(dy, dx), kTwoPi);
            if (a < 0) a += kTwoPi;
            // Brightness falls from 1 at the head to 0.12 at the end of the tail, and the rest of
            // the ring stays at 0.12. Halfway, at 2.1 radians, it is 0.5 * 0.88 + 0.12 = 0.56.
            const float b = a < kTail ? (1 - a / kTail) * 0.88f + 0.12f : 0.12f;
            canvas.blend(col, row, kText, cov * b);
        }
    }
}

// `h` is the card's hover strength and scales the opacity, so the button fades in and out with the
// highlight.
void Panel::deleteButton(size_t i, float x1, float y, float h) {
    const float cx = x1 - 34, cy = y + 34;
    const int32_t id = kDeleteId + int32_t(i);
    const bool hovered = hover == id;
    if (hovered)
        canvas.rect(cx - 22, cy - 22, cx + 22, cy + 22, 8, kError, h, -1);
    else
        canvas.rect(cx - 22, cy - 22, cx + 22, cy + 22, 8, kPlaceholder, h * 0.7f, -1);
    const float k = hovered ? h : h * 0.85f;
    canvas.rect(cx - 3, cy - 12, cx + 3, cy - 9, 1, kWhite, k, -1);
    canvas.rect(cx - 10, cy - 9, cx + 10, cy - 6.5f, 1, kWhite, k, -1);
    canvas.rect(cx - 7.5f, cy - 4.5f, cx + 7.5f, cy + 11, 2.5f, kWhite, k, -1);
    for (float d : {-3.5f, 0.0f, 3.5f})
        canvas.rect(cx + d - 0.8f, cy - 2, cx + d + 0.8f, cy + 8.5f, 0, hovered ? kError : kLine, k,
                    -1);
    // Slightly larger than the visible square, 52 pixels against 44, to make it easier to hit.
    addHot(cx - 26, cy - 26, cx + 26, cy + 26, id, true);
}

void Panel::confirmation(size_t i, const Env& env, float x0, float x1, float y, bool showing) {
    // Fades in over 0.15 seconds.
    const float a = float(std::clamp((now - confirmSince) / 0.15, 0.0, 1.0));
    canvas.rect(x0, y, x1, y + kCardH, 8, kCard, a, -1);
    const float tx0 = x0 + 24, tx1 = x1 - 24;
    Font& title = fonts[kFont26];
    const std::vector<std::string> lines = title.wrap("Delete " + env.name + "?", tx1 - tx0);
    // Two lines at most, so that a long name cannot push the text into the buttons. With two lines
    // the body starts at y + 104, and four body lines of 26 end at y + 208, above the buttons at y
    // + 224.
    const size_t shownLines = std::min<size_t>(lines.size(), 2);
    for (size_t k = 0; k < shownLines; ++k)
        title.draw(canvas, tx0, y + 30 + 34 * float(k), lines[k], kText, tx1, a);
    std::string body = env.files.size() > 1 ? "Removes both files of the pair from the headset."
                                            : "This removes it from the headset.";
    if (showing) body += " Another environment will show instead.";
    Font& bf = fonts[kFont20];
    float ty = y + 30 + 34 * float(shownLines) + 6;
    for (const std::string& line : bf.wrap(body, tx1 - tx0)) {
        bf.draw(canvas, tx0, ty, line, kMuted, tx1, a);
        ty += 26;
    }
    // Each button stops 6 pixels short of the middle, which leaves a gap of 12.
    const float top = y + 224, bottom = y + 278, m = (x0 + x1) / 2;
    const int32_t cancel = kCancelId + int32_t(i), del = kConfirmId + int32_t(i);
    canvas.rect(tx0, top, m - 6, bottom, 8, hover == cancel ? kButtonHover : kButton, a, -1);
    canvas.rect(m + 6, top, tx1, bottom, 8, hover == del ? kDeleteHover : kError, a, -1);
    Font& lf = fonts[kFont22];
    const float ly = centred(kFont22, (top + bottom) / 2);
    lf.draw(canvas, (tx0 + m - 6) / 2 - lf.width("Cancel") / 2, ly, "Cancel", kText, kNoLimit, a);
    lf.draw(canvas, (m + 6 + tx1) / 2 - lf.width("Delete") / 2, ly, "Delete", kWhite, kNoLimit, a);
    if (std::max(kHeader, top) < std::min(kHeightF, bottom)) {
        addHot(tx0, top, m - 6, bottom, cancel, true);
        addHot(m + 6, top, tx1, bottom, del, true);
    }
    canvas.ring(x0, y, x1, y + kCardH, 8, 2, kError, a);
}

void Panel::card(size_t i) {
    Env& env = envs[i];
    // Cards fill row by row: index 4 is column 1 of row 1, so x0 = 40 + 408 = 448 and y = 120 +
    // 324 = 444 before scrolling.
    const float x0 = kCardLeft + kCardStepX * float(i % kColumns), x1 = x0 + kCardW;
    const float y = kCardTop + kCardStepY * float(i / kColumns) - scroll[0].shown;
    // Cards outside the visible area are neither drawn nor clickable.
    if (y > 804 || y + kCardH < 108) return;
    const bool showing = env.key == showingKey;
    const bool switching = !switchingKey.empty() && env.key == switchingKey;
    // cardHover may be shorter than envs; a card without an entry counts as not hovered.
    const float h = i < cardHover.size() ? cardHover[i] : 0.0f;
    const float hc = std::clamp(h, 0.0f, 1.0f);
    const int32_t cardId = kCardId + int32_t(i);
    const bool held = pressed && pressId == cardId;

    // Blends from 0x1b1c1f at rest to 0x26282c when fully hovered. `hc` is clamped so that the
    // sums stay within that range.
    canvas.rect(x0, y, x1, y + kCardH, 8,
                rgb(uint32_t(27 + 11 * hc + 0.5f), uint32_t(28 + 12 * hc + 0.5f),
                    uint32_t(31 + 13 * hc + 0.5f)),
                1, -1);
    // The exact size test protects the unchecked reads in buildCardPicture. A picture that fails
    // it is replaced by the name's first letter.
    const bool thumb = !env.pixels.empty() && env.width > 0 && env.height > 0 &&
                       env.pixels.size() == size_t(env.width) * size_t(env.height) * 4;
    if (thumb) {
        cardPicture(env, x0, y, held);
    } else {
        canvas.rect(x0, y, x1, y + kPictureH, 8, kPlaceholder, 1, 0);
        const std::vector<int32_t> cps = Font::codes(env.name);
        std::string letter = "?";
        // Only ASCII is used and raised to upper case by hand: "forest" shows F, while a name
        // starting with an accented letter shows a question mark.
        if (!cps.empty() && cps[0] < 128)
            letter = char(cps[0] >= 'a' && cps[0] <= 'z' ? cps[0] - 'a' + 'A' : cps[0]);
        Font& lf = fonts[kFont96];
        lf.draw(canvas, (x0 + x1) / 2 - lf.width(letter) / 2, y + kPictureH / 2 - 48, letter,
                kFaint, kNoLimit, 1);
    }
    Font& nf = fonts[kFont26];
    Font& sf = fonts[kFont20];
    if (switching) {
        canvas.rect(x0, y, x1, y + kPictureH, 8, 0x000000, 0.55f, 0);
        spinner((x0 + x1) / 2, y + kPictureH / 2);
        nf.draw(canvas, x0 + 20, y + 230, env.name, kText, x1 - 18, 1);
        sf.draw(canvas, x0 + 20, y + 266, "Switching\xE2\x80\xA6", kText, kNoLimit, 1);
    } else {
        nf.draw(canvas, x0 + 20, y + 230, env.name, kText, x1 - 18, 1);
        if (showing)
            sf.draw(canvas, x0 + 20, y + 266, "Showing now", kText, x1 - 18, 1);
        else
            sf.draw(canvas, x0 + 20, y + 266, env.kind, kMuted, x1 - 18, 1);
    }
    // The cases are in order of priority: an open confirmation covers the card, then comes the
    // mark for the one showing, then hover, then the plain outline.
    if (!confirmKey.empty() && confirmKey == env.key) {
        confirmation(i, env, x0, x1, y, showing);
    } else if (showing) {
        // Lies 3 pixels outside the card, so its radius is 8 + 3 = 11 to stay parallel to the
        // corner.
        canvas.ring(x0 - 3, y - 3, x1 + 3, y + kCardH + 3, 11, 2, kText, 1);
        if (h > 0.01f && !switching) deleteButton(i, x1, y, h);
    } else if (h > 0.01f) {
        canvas.ring(x0, y, x1, y + kCardH, 8, 1, kHoverRing, h);
        if (!switching) deleteButton(i, x1, y, h);
    } else {
        canvas.ring(x0, y, x1, y + kCardH, 8, 1, kLine, 1);
    }
    // Added after the card's own buttons, so a click on one of them does not count as a click on
    // the card.
    addHot(x0, y, x1, y + kCardH, cardId, true);
}
