// An animated progress line shown while a slow call is in flight.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

namespace vesk::output {

class SimpleSpinner {
  public:
    SimpleSpinner(std::string message, std::ostream& out);
    ~SimpleSpinner();  // stops a running spinner
    SimpleSpinner(const SimpleSpinner&) = delete;
    SimpleSpinner& operator=(const SimpleSpinner&) = delete;

    void Start();
    // Returns once the task has taken the signal and erased its line.
    void Stop();

  private:
    void loop();
    void drawFrame();

    std::string message;
    std::vector<std::string> frames;
    std::size_t current = 0;
    std::ostream& out_;
    std::thread task_;
    std::mutex mu_;
    std::condition_variable cv_;
    bool stopRequested_ = false;
};

std::unique_ptr<SimpleSpinner> NewSimpleSpinner(std::string message, std::ostream& out);

}  // namespace vesk::output
