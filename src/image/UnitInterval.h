#pragma once
// Clamping to [0, 1] that maps NaN to 0. Network outputs are clamped before
// they are blended or turned into mask bytes; std::clamp would pass a NaN
// through, and converting a NaN to an integer is undefined behaviour.

inline float clampToUnitInterval(float value)
{
    return value > 0.0f ? (value < 1.0f ? value : 1.0f) : 0.0f;
}
