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

// A strand for a connection that lives long and is idle nearly all the time (a live one): one
// of a fixed set kept per io_context, handed out in turn, instead of one made for each
// connection (an allocation of about a hundred bytes that an idle connection would hold for
// hours). Connections that share a strand never run handlers at the same time, so one may wait
// for another's handler to end; each one's handlers still run one at a time and in order. The
// strand lives as long as the io_context.
const Strand& sharedStrand(boost::asio::io_context& io);

// How many strands the set holds: with a pool of a few dozen threads, two connections that are
// busy at once share one seldom.
inline constexpr std::size_t kSharedStrands = 512;

}  // namespace qs
