#pragma once
// The serial executor an actor-style object runs on. Given its owner's strand, the object shares
// it (a session's parts all run on the session's one strand, so a call between them never hops);
// given a plain executor, it makes a strand of its own.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

namespace nimbrel::core {

inline boost::asio::any_io_executor serialExecutor(boost::asio::any_io_executor ex) {
    namespace asio = boost::asio;
    if (ex.target<asio::strand<asio::any_io_executor>>() ||
        ex.target<asio::strand<asio::io_context::executor_type>>())
        return ex;
    return asio::make_strand(ex);
}

}  // namespace nimbrel::core
