#pragma once

namespace video {

// One movie conversion job; held in App::video_jobs.
struct Job {};

}  // namespace video
