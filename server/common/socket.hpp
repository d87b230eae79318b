// The socket every connection of the server is served on, from accept to close: TCP on the
// io_context's own executor. A socket, a strand and every pending wait of an idle connection
// are then a few words each instead of type-erased executors, and a connection that changes
// hands (an HTTP connection upgraded to the live channel) keeps its socket as it is.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>

namespace qs {

using Socket =
    boost::asio::basic_stream_socket<boost::asio::ip::tcp, boost::asio::io_context::executor_type>;
using Strand = boost::asio::strand<boost::asio::io_context::executor_type>;

}  // namespace qs
