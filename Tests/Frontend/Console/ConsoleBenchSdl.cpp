// The console benchmark's peer: SDL2's renderer doing the console's work for one redraw, a changed RGB565 frame of
// WIDTH x HEIGHT uploaded into a streaming texture and copied scaled into the AREA of a window of its own, presented.
//   ConsoleBenchSdl COUNT WIDTH HEIGHT WINDOW_WIDTH WINDOW_HEIGHT AREA_X AREA_Y AREA_WIDTH AREA_HEIGHT
// Prints "sdl <renderer name> COUNT seconds S".

#include <SDL2/SDL.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

int main(int argc, char** argv) {
    if (argc != 10) {
        fprintf(stderr, "usage: %s COUNT WIDTH HEIGHT WINDOW_WIDTH WINDOW_HEIGHT AREA_X AREA_Y AREA_WIDTH AREA_HEIGHT\n",
                argv[0]);
        return 2;
    }
    int v[9];
    for (int i = 0; i < 9; ++i) v[i] = atoi(argv[i + 1]);
    const int count = v[0], width = v[1], height = v[2];
    if (SDL_Init(SDL_INIT_VIDEO) != 0) {
        fprintf(stderr, "SDL_Init: %s\n", SDL_GetError());
        return 1;
    }
    SDL_Window* window = SDL_CreateWindow("ConsoleBenchSdl", 0, 0, v[3], v[4], SDL_WINDOW_BORDERLESS);
    SDL_Renderer* renderer = window != nullptr ? SDL_CreateRenderer(window, -1, 0) : nullptr;
    SDL_Texture* texture = renderer != nullptr ? SDL_CreateTexture(renderer, SDL_PIXELFORMAT_RGB565,
                                                                   SDL_TEXTUREACCESS_STREAMING, width, height)
                                               : nullptr;
    if (texture == nullptr) {
        fprintf(stderr, "SDL: %s\n", SDL_GetError());
        return 1;
    }
    SDL_SetTextureScaleMode(texture, SDL_ScaleModeLinear);
    SDL_RendererInfo info {};
    SDL_GetRendererInfo(renderer, &info);
    std::vector<uint16_t> pixels(static_cast<size_t>(width) * height, 0x8410);
    const SDL_Rect area {v[5], v[6], v[7], v[8]};
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < count; ++i) {
        SDL_Event event;
        while (SDL_PollEvent(&event)) {
        }
        uint16_t* row = pixels.data() + static_cast<size_t>(i % height) * width;
        for (int x = 0; x < width; ++x) row[x] = static_cast<uint16_t>(row[x] + 0x0841);
        SDL_UpdateTexture(texture, nullptr, pixels.data(), width * 2);
        SDL_SetRenderDrawColor(renderer, 0, 0, 0, 255);
        SDL_RenderClear(renderer);
        SDL_RenderCopy(renderer, texture, nullptr, &area);
        SDL_RenderPresent(renderer);
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    printf("sdl %s %d seconds %f\n", info.name, count, seconds);
    SDL_Quit();
    return 0;
}
