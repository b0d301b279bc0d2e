/*
 * Runs a scripted HTTP or HTTPS server on a loopback address and makes the certificates the HTTPS
 * form needs. A test registers answers or handlers; server worker threads record each request they
 * serve, look for the first entry that can take it, and turn the chosen answer into a response,
 * with optional delays, paced bytes or a body without end. The test's thread and the workers share
 * one State, whose mutex guards the scripts and records. Stopping wakes waiting workers, joins the
 * server thread, then reports requests that no entry took as test failures.
 */
#include "tests/support/fake_service.hpp"

#include <arpa/inet.h>
#include <httplib.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <fstream>
#include <mutex>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

namespace veltrax::test {

namespace {

bool fake_equals_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    // The casts matter because std::tolower is undefined for negative values, which a plain char
    // can hold.
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

void require_openssl(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("fake certificates: ") + what + " failed");
}

}  // namespace

// Returns the first match only; nullopt means the header is absent, while a header sent with no
// value gives an empty string.
std::optional<std::string> FakeRequest::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (fake_equals_ignoring_case(key, name)) return value;
  }
  return std::nullopt;
}

std::vector<std::string> FakeRequest::header_values(std::string_view name) const {
  std::vector<std::string> values;
  for (const auto& [key, value] : headers) {
    if (fake_equals_ignoring_case(key, name)) values.push_back(value);
  }
  return values;
}

// ---- certificates -------------------------------------------------------

struct FakeCertificates::Keys {
  // The OpenSSL free functions accept null, so this also cleans up when the FakeCertificates
  // constructor throws with only some of the fields set.
  ~Keys() {
    X509_free(authority);
    X509_free(server);
    EVP_PKEY_free(authority_key);
    EVP_PKEY_free(server_key);
  }
  X509* authority = nullptr;
  EVP_PKEY* authority_key = nullptr;
  X509* server = nullptr;
  EVP_PKEY* server_key = nullptr;
};

namespace {

// The context names both certificates because values such as "hash" and "keyid:always" are worked
// out from them. X509_add_ext stores a copy, so the extension made here still has to be freed.
void add_fake_extension(X509* subject, X509* issuer, int nid, const char* value) {
  X509V3_CTX context;
  X509V3_set_ctx_nodb(&context);
  X509V3_set_ctx(&context, issuer, subject, nullptr, nullptr, 0);
  X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value);
  require_openssl(extension != nullptr, "an extension");
  require_openssl(X509_add_ext(subject, extension, -1) == 1, "adding an extension");
  X509_EXTENSION_free(extension);
}

// A certificate for `key` named `common_name`, signed by the issuer (itself
// when `issuer` is null).
X509* make_fake_certificate(EVP_PKEY* key, const char* common_name, long serial, X509* issuer,
                            EVP_PKEY* issuer_key) {
  X509* certificate = X509_new();
  require_openssl(certificate != nullptr, "a certificate");
  // The version field counts from zero, so 2 means X.509 version 3, the one that allows
  // extensions.
  X509_set_version(certificate, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(certificate), serial);
  // Validity runs from one hour before now to 604800 seconds, seven days, after it.
  X509_gmtime_adj(X509_getm_notBefore(certificate), -3600);
  X509_gmtime_adj(X509_getm_notAfter(certificate), 7 * 24 * 3600);
  X509_set_pubkey(certificate, key);
  X509_NAME* name = X509_get_subject_name(certificate);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(common_name), -1, -1, 0);
  X509* signer = issuer != nullptr ? issuer : certificate;
  X509_set_issuer_name(certificate, X509_get_subject_name(signer));
  // The identifier is a hash of the public key, so the key must already be set on the certificate.
  add_fake_extension(certificate, signer, NID_subject_key_identifier, "hash");
  if (issuer == nullptr) {
    add_fake_extension(certificate, signer, NID_basic_constraints, "critical,CA:TRUE");
    add_fake_extension(certificate, signer, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    // Copies the issuer's subject key identifier, so the authority has to be complete before a
    // certificate is made under it.
    add_fake_extension(certificate, signer, NID_authority_key_identifier, "keyid:always");
    add_fake_extension(certificate, signer, NID_basic_constraints, "critical,CA:FALSE");
    add_fake_extension(certificate, signer, NID_key_usage, "critical,digitalSignature");
    add_fake_extension(certificate, signer, NID_ext_key_usage, "serverAuth");
    add_fake_extension(certificate, signer, NID_subject_alt_name,
                       "IP:127.0.0.1,IP:127.0.0.2,IP:::1,DNS:localhost");
  }
  // Signing comes last because the signature covers all fields and extensions set above. X509_sign
  // returns the signature's length, hence the test for more than zero.
  require_openssl(X509_sign(certificate, issuer_key, EVP_sha256()) > 0, "signing");
  return certificate;
}

}  // namespace

// Builds the self-signed authority first, as the server certificate takes its issuer name and
// signature from it, then writes only the authority's certificate to a PEM file.
FakeCertificates::FakeCertificates() : keys_(std::make_unique<Keys>()) {
  keys_->authority_key = EVP_EC_gen("P-256");
  keys_->server_key = EVP_EC_gen("P-256");
  require_openssl(keys_->authority_key != nullptr && keys_->server_key != nullptr, "a key");
  keys_->authority = make_fake_certificate(keys_->authority_key, "veltrax test authority", 1,
                                           nullptr, keys_->authority_key);
  keys_->server = make_fake_certificate(keys_->server_key, "127.0.0.1", 2, keys_->authority,
                                        keys_->authority_key);

  // Process id and counter together keep the names apart between test processes and between
  // instances: the second instance in process 4211 writes veltrax-fake-authority-4211-1.pem.
  static std::atomic<int> counter{0};
  authority_file_ = std::filesystem::temp_directory_path() /
                    ("veltrax-fake-authority-" + std::to_string(getpid()) + "-" +
                     std::to_string(counter++) + ".pem");
  BIO* bio = BIO_new(BIO_s_mem());
  require_openssl(bio != nullptr && PEM_write_bio_X509(bio, keys_->authority) == 1, "PEM");
  char* data = nullptr;
  // The data pointer refers to memory the BIO owns, so the file is written before the BIO is
  // freed.
  const long size = BIO_get_mem_data(bio, &data);
  std::ofstream(authority_file_, std::ios::binary).write(data, size);
  BIO_free(bio);
}

FakeCertificates::~FakeCertificates() {
  // The error_code overload reports failure without throwing, so a file that is already gone does
  // no harm in the destructor.
  std::error_code ignored;
  std::filesystem::remove(authority_file_, ignored);
}

// ---- the service ---------------------------------------------------------

namespace {

// An entry works either from its queue, one answer a request, or from its handler, which does not
// run out. An empty matcher accepts any body.
struct FakeEntry {
  std::string method;
  std::string path;
  FakeBodyMatcher matcher;
  std::deque<FakeAnswer> queue;
  FakeHandler handler;
};

}  // namespace

// The mutex guards the stopping flag, entries, requests and unscripted list, which worker threads
// and the test's thread both touch.
struct FakeService::State {
  std::unique_ptr<httplib::Server> server;
  std::thread thread;

  mutable std::mutex mutex;
  std::condition_variable stopped;
  bool stopping = false;
  std::vector<FakeEntry> entries;
  std::vector<FakeRequest> requests;
  std::vector<std::string> unscripted;

  // Waits `pause`, or less when the service stops; false once stopping.
  bool wait(std::chrono::milliseconds pause) {
    std::unique_lock lock(mutex);
    // wait_for returns the predicate's value, so a pause of zero simply asks whether the service
    // is stopping.
    return !stopped.wait_for(lock, pause, [&] { return stopping; });
  }

  // The answer for `request`, or none when no entry takes it.
  std::optional<FakeAnswer> take_answer(const FakeRequest& request) {
    // The handler is copied out and called after the lock is released, so it may itself call
    // requests() or answer() without deadlocking on the mutex.
    FakeHandler handler;
    {
      std::lock_guard lock(mutex);
      // Recorded before any matching, so requests() also shows requests that get no answer.
      requests.push_back(request);
      for (FakeEntry& entry : entries) {
        if (entry.method != request.method || entry.path != request.path) continue;
        if (entry.matcher && !entry.matcher(request.body)) continue;
        if (entry.handler) {
          handler = entry.handler;
          break;
        }
        // A drained entry is passed over, not treated as a refusal, so a later entry for the same
        // method and path can still take the request.
        if (entry.queue.empty()) continue;
        FakeAnswer answer = std::move(entry.queue.front());
        entry.queue.pop_front();
        return answer;
      }
      if (!handler) {
        unscripted.push_back(request.method + " " + request.target);
        return std::nullopt;
      }
    }
    return handler(request);
  }

  void serve(const httplib::Request& in, httplib::Response& out) {
    FakeRequest request{in.method, in.target, in.path, {}, in.body};
    for (const auto& [name, value] : in.headers) {
      // The server adds these itself; they were never on the wire.
      if (name == "REMOTE_ADDR" || name == "REMOTE_PORT" || name == "LOCAL_ADDR" ||
          name == "LOCAL_PORT") {
        continue;
      }
      request.headers.emplace_back(name, value);
    }
    auto answer = take_answer(request);
    if (!answer) {
      out.status = 500;
      out.set_content("unscripted request: " + request.method + " " + request.target, "text/plain");
      return;
    }
    // A stop during the delay ends the wait early and gives 503 in place of the scripted answer.
    if (answer->delay.count() > 0 && !wait(answer->delay)) {
      out.status = 503;
      return;
    }
    out.status = answer->status;
    std::string content_type;
    for (const auto& [name, value] : answer->headers) {
      // The content type is passed separately because the content setters below write that header
      // themselves; copying it here too could send it twice.
      if (fake_equals_ignoring_case(name, "content-type")) {
        content_type = value;
      } else {
        out.headers.emplace(name, value);
      }
    }
    if (answer->endless) {
      // The provider runs after this function has returned, so the body is kept alive by a shared
      // pointer instead of a reference to the local answer.
      auto body = std::make_shared<std::string>(answer->body);
      out.set_chunked_content_provider(
          content_type, [this, body](std::size_t, httplib::DataSink& sink) {
            // Nothing marks the body as done: it repeats until a write fails or the service is
            // stopping.
            return sink.write(body->data(), body->size()) && wait(std::chrono::milliseconds(0));
          });
      return;
    }
    if (answer->byte_pause.count() == 0) {
      out.set_content(answer->body, content_type);
      // set_content stores the header even for an empty type, so that empty header is taken out
      // again.
      if (content_type.empty()) out.headers.erase("Content-Type");
      return;
    }
    auto body = std::make_shared<std::string>(answer->body);
    const auto pause = answer->byte_pause;
    out.set_content_provider(
        body->size(), content_type,
        [this, body, pause](std::size_t offset, std::size_t, httplib::DataSink& sink) {
          // Sends one byte a call and pauses after it. A 3-byte body with a pause of 100 ms takes
          // three calls, at offsets 0, 1 and 2, and about 300 ms.
          sink.write(body->data() + offset, 1);
          return wait(pause);
        });
  }
};

std::unique_ptr<FakeService> FakeService::start(std::string address) {
  auto service = std::unique_ptr<FakeService>(new FakeService());
  service->address_ = std::move(address);
  return launch(std::move(service), false);
}

std::unique_ptr<FakeService> FakeService::start_https(const FakeCertificates& certificates,
                                                      std::string address) {
  auto service = std::unique_ptr<FakeService>(new FakeService());
  service->address_ = std::move(address);
  // Filling in the state here makes launch keep this TLS server instead of creating a plain one.
  service->state_ = std::make_shared<State>();
  service->state_->server = std::make_unique<httplib::SSLServer>(certificates.keys().server,
                                                                 certificates.keys().server_key);
  return launch(std::move(service), true);
}

std::unique_ptr<FakeService> FakeService::launch(std::unique_ptr<FakeService> service, bool https) {
  if (!service->state_) {
    service->state_ = std::make_shared<State>();
    service->state_->server = std::make_unique<httplib::Server>();
  }
  // Tests never serve beyond this machine.
  in_addr parsed{};
  if (inet_pton(AF_INET, service->address_.c_str(), &parsed) != 1 ||
      (ntohl(parsed.s_addr) >> 24) != 127) {
    throw std::invalid_argument("fake service: " + service->address_ + " is no loopback address");
  }
  State& state = *service->state_;
  service->https_ = https;
  httplib::Server& server = *state.server;
  if (!server.is_valid()) throw std::runtime_error("fake service: the server could not be set up");
  // Enough workers that requests held by a delay never starve the others.
  server.new_task_queue = [] { return new httplib::ThreadPool(16); };
  // In seconds: an idle persistent connection would otherwise hold one of the 16 workers for
  // longer.
  server.set_keep_alive_timeout(1);
  server.set_tcp_nodelay(true);
  const auto serve = [&state](const httplib::Request& in, httplib::Response& out) {
    state.serve(in, out);
  };
  server.Get(".*", serve);
  server.Post(".*", serve);
  server.Put(".*", serve);
  server.Delete(".*", serve);
  server.Patch(".*", serve);
  // Binding before the thread starts means the port is known, and a failure can be thrown to the
  // caller.
  service->port_ = server.bind_to_any_port(service->address_);
  if (service->port_ <= 0) {
    throw std::runtime_error("fake service: no port on " + service->address_);
  }
  // The loop after this waits for the server to run, since httplib's stop has no effect on one
  // that is not yet running, and a quick stop() could then join a thread that keeps listening.
  state.thread = std::thread([&server] { server.listen_after_bind(); });
  while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return service;
}

FakeService::~FakeService() {
  stop();
}

std::string FakeService::origin() const {
  return std::string(https_ ? "https" : "http") + "://" + address_ + ":" + std::to_string(port_);
}

std::string FakeService::url(std::string_view target) const {
  return origin() + std::string(target);
}

// Repeated calls for one method and path queue up in order. After answers with 200 and then 503,
// the first request gets 200, the second 503, and a third is unscripted unless another entry takes
// it.
void FakeService::answer(std::string method, std::string path, FakeAnswer answer) {
  std::lock_guard lock(state_->mutex);
  for (FakeEntry& entry : state_->entries) {
    if (entry.method == method && entry.path == path && !entry.matcher && !entry.handler) {
      entry.queue.push_back(std::move(answer));
      return;
    }
  }
  state_->entries.push_back({std::move(method), std::move(path), {}, {std::move(answer)}, {}});
}

// Each call adds its own entry holding one answer, so it serves one request. Entries are tried in
// the order they were added, so an earlier plain answer for the same path is used first.
void FakeService::answer_matching(std::string method, std::string path, FakeBodyMatcher matcher,
                                  FakeAnswer answer) {
  std::lock_guard lock(state_->mutex);
  state_->entries.push_back(
      {std::move(method), std::move(path), std::move(matcher), {std::move(answer)}, {}});
}

// The handler takes every request for this method and path that no earlier entry takes, so
// matching entries added after it are not reached.
void FakeService::handle(std::string method, std::string path, FakeHandler handler) {
  std::lock_guard lock(state_->mutex);
  state_->entries.push_back({std::move(method), std::move(path), {}, {}, std::move(handler)});
}

std::vector<FakeRequest> FakeService::requests() const {
  // The copy is made under the lock because workers may be appending at the same time.
  std::lock_guard lock(state_->mutex);
  return state_->requests;
}

void FakeService::stop() {
  // Returns at once when launch threw before starting the thread, or when an earlier call has
  // already joined it.
  if (!state_ || !state_->thread.joinable()) return;
  {
    std::lock_guard lock(state_->mutex);
    // Set under the mutex so that a worker about to sleep in wait() cannot miss it. Without the
    // flag, the join below would have to sit out long delays and would not end for an endless
    // body.
    state_->stopping = true;
  }
  state_->stopped.notify_all();
  state_->server->stop();
  state_->thread.join();
  std::lock_guard lock(state_->mutex);
  for (const std::string& request : state_->unscripted) {
    ADD_FAILURE() << "the fake service on port " << port_
                  << " got an unscripted request: " << request;
  }
  state_->unscripted.clear();
}

}  // namespace veltrax::test
