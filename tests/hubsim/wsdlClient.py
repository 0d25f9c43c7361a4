#!/usr/bin/env python3
"""A generic SOAP client in strict mode against the WSDL the simulator serves.

Starts the hubsim program (its path is the first argument) on ephemeral loopback ports with one
DR server, trusts each endpoint's self-signed certificate only after its SHA-1 thumbprint matches
the one the program printed, and lets zeep load each API's WSDL over HTTPS and call it: the service
content, a refused login, a login, every property of a few objects, and a logout. The client's
HTTP session refuses every URL that is not the endpoint's own, so each import must resolve to a
served document.
"""

import hashlib
import queue
import re
import ssl
import subprocess
import sys
import tempfile
import threading
import time
import unittest

import requests
import zeep
import zeep.exceptions
import zeep.transports

USER = "wsdl.client"
PASSWORD = "not-a-real-secret"
START_SECONDS = 60
CALL_SECONDS = 30

PROGRAM = None  # set from the command line


class LoopbackOnlySession(requests.Session):
    """Refuses every request that is not for the one endpoint the test started."""

    def __init__(self, origin, certificate_file):
        super().__init__()
        self._origin = origin
        self.verify = certificate_file
        # Neither a proxy nor a CA bundle from the environment: the first would take the calls
        # elsewhere, the second would stand in for the endpoint's own certificate.
        self.trust_env = False

    def request(self, method, url, *args, **kwargs):
        if not url.startswith(self._origin + "/"):
            raise AssertionError(f"the client reached for {url}, outside {self._origin}")
        return super().request(method, url, *args, **kwargs)


class Simulator:
    """The hubsim program, its Hub endpoint and one DR server, until stopped."""

    def __init__(self, program):
        self.process = subprocess.Popen(
            [program, "--address", "127.0.0.1", "--port", "0", "--front-port", "0",
             "--user", f"{USER}:{PASSWORD}", "--dr", "peer.dr.test:443"],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        # Its output is read on a thread of its own, so that the wait for the banner has a deadline.
        self._lines = queue.Queue()
        threading.Thread(target=self._forward_output, daemon=True).start()
        self.output = []
        self.hub_port = self.hub_thumbprint = self.dr_port = self.dr_thumbprint = None
        try:
            self._read_until_ready()
        except BaseException:
            self.stop()
            raise

    def _forward_output(self):
        for line in self.process.stdout:
            self._lines.put(line)
        self._lines.put(None)

    def _read_until_ready(self):
        deadline = time.monotonic() + START_SECONDS
        while True:
            try:
                line = self._lines.get(timeout=max(0.0, deadline - time.monotonic()))
            except queue.Empty:
                raise AssertionError("hubsim did not become ready:\n" + "".join(self.output)) from None
            if line is None:
                raise AssertionError("hubsim ended before it was ready:\n" + "".join(self.output))
            self.output.append(line)
            if match := re.search(r"Hub endpoint https://127\.0\.0\.1:(\d+)/sdk", line):
                self.hub_port = int(match.group(1))
            elif (match := re.search(r"thumbprint (\S+)$", line)) and self.hub_thumbprint is None:
                self.hub_thumbprint = match.group(1)
            if match := re.search(r"DR server \S+ \(port (\d+), thumbprint (\S+)\)", line):
                self.dr_port, self.dr_thumbprint = int(match.group(1)), match.group(2)
            if "ready" in line:
                if None in (self.hub_port, self.hub_thumbprint, self.dr_port, self.dr_thumbprint):
                    raise AssertionError("hubsim's banner lacks an endpoint:\n" + "".join(self.output))
                return

    def stop(self):
        self.process.terminate()
        try:
            self.process.wait(timeout=START_SECONDS)
        finally:
            if self.process.poll() is None:
                self.process.kill()
            self.process.stdin.close()


def trusted_certificate(port, thumbprint, directory):
    """The endpoint's certificate as a PEM file, once it is the one the program announced."""
    pem = ssl.get_server_certificate(("127.0.0.1", port))
    digest = hashlib.sha1(ssl.PEM_cert_to_DER_cert(pem)).hexdigest().upper()
    seen = ":".join(digest[i:i + 2] for i in range(0, len(digest), 2))
    if seen != thumbprint:
        raise AssertionError(f"port {port} shows the certificate {seen}, not {thumbprint}")
    path = f"{directory}/{port}.pem"
    with open(path, "w", encoding="ascii") as out:
        out.write(pem)
    return path


def strict_client(port, thumbprint, wsdl_path, directory):
    origin = f"https://127.0.0.1:{port}"
    session = LoopbackOnlySession(origin, trusted_certificate(port, thumbprint, directory))
    transport = zeep.transports.Transport(session=session, timeout=CALL_SECONDS,
                                          operation_timeout=CALL_SECONDS)
    return zeep.Client(origin + wsdl_path, transport=transport, settings=zeep.Settings(strict=True))


def reference(client, namespace, mo_type, mo_id):
    return client.get_type(f"{{{namespace}}}MoRef")(mo_id, type=mo_type)


def read_all_properties(client, namespace, collector, mo_type, mo_id):
    def make(name, **fields):
        return client.get_type(f"{{{namespace}}}{name}")(**fields)
    spec = make("PropertyFilterSpec", propSet=[make("PropertySpec", type=mo_type, all=True)],
                objectSet=[make("ObjectSpec", obj=reference(client, namespace, mo_type, mo_id))])
    return client.service.RetrieveContents(_this=collector, specSet=[spec])


class GenericClientTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.directory = tempfile.TemporaryDirectory()
        cls.simulator = Simulator(PROGRAM)

    @classmethod
    def tearDownClass(cls):
        cls.simulator.stop()
        cls.directory.cleanup()

    def hub_client(self):
        return strict_client(self.simulator.hub_port, self.simulator.hub_thumbprint,
                             "/sdk/cairnService?wsdl", self.directory.name)

    def dr_client(self):
        return strict_client(self.simulator.dr_port, self.simulator.dr_thumbprint,
                             "/dr-Service?wsdl", self.directory.name)

    def test_each_service_has_one_port_at_the_endpoint(self):
        for client, port, path in ((self.hub_client(), self.simulator.hub_port, "/sdk"),
                                   (self.dr_client(), self.simulator.dr_port, "/dr")):
            addresses = [endpoint.binding_options["address"]
                         for service in client.wsdl.services.values() for endpoint in service.ports.values()]
            self.assertEqual(addresses, [f"https://127.0.0.1:{port}{path}"])

    def test_each_api_answers_content_logins_properties_and_logout(self):
        # Every property of the objects read: values of every kind arrive typed by xsi:type.
        cases = (
            (self.hub_client, "urn:cairn25", "RetrieveServiceContent", "cairn.ServiceInstance", "ServiceInstance",
             "4.0", "cairn.SessionManager", [("cairn.VirtualMachine", "vm-101")]),
            (self.dr_client, "urn:dr0", "RetrieveContent", "dr.ServiceInstance", "DrServiceInstance",
             "1.5", "dr.SessionManager", []),
        )
        for make_client, namespace, retrieve, instance_type, instance_id, api_version, manager_type, objects in cases:
            with self.subTest(namespace):
                client = make_client()
                content = client.service[retrieve](_this=reference(client, namespace, instance_type, instance_id))
                self.assertEqual(content.about.apiVersion, api_version)
                manager = content.sessionManager
                self.assertEqual(manager.type, manager_type)
                with self.assertRaises(zeep.exceptions.Fault) as refused:
                    client.service.Login(_this=manager, userName=USER, password="wrong")
                self.assertEqual(refused.exception.detail[0].tag, f"{{{namespace}}}InvalidLoginFault")
                session = client.service.Login(_this=manager, userName=USER, password=PASSWORD)
                self.assertEqual(session.userName, USER)
                for mo_type, mo_id in [(instance_type, instance_id)] + objects:
                    read = read_all_properties(client, namespace, content.propertyCollector, mo_type, mo_id)
                    self.assertEqual([(found.obj._value_1, found.missingSet) for found in read], [(mo_id, [])])
                    self.assertTrue(read[0].propSet)
                self.assertIsNone(client.service.Logout(_this=manager))

if __name__ == "__main__":
    if len(sys.argv) != 2:
        sys.exit("usage: wsdlClient.py HUBSIM_PROGRAM")
    PROGRAM = sys.argv[1]
    unittest.main(argv=sys.argv[:1], verbosity=2)
